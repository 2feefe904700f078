#pragma once
// One running instance per user and display, decided by the display itself.
// The display's side is a port, `InstanceDisplay`: on X11 a selection owned
// on the X server (as window and compositing managers own theirs), which the
// server gives up when its owner's connection closes, so a run that died
// never blocks a start, and which every spelling of DISPLAY reaches alike.
// The instance listens on a local socket of its own (an abstract name:
// nothing in the file system, gone with the process) and publishes that name
// with its claim. A later start finds the claim taken, connects to the name
// the owner published, and the running instance shows its main window and
// answers "shown". Connecting is the whole request. Every step of a later
// start (claiming, connecting, waiting for the answer) runs under one deadline.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace zemti {

// The display's record of which process is its instance.
class InstanceDisplay {
 public:
  virtual ~InstanceDisplay() = default;
  struct Claim {
    bool ours = false;
    // Not ours: what the owner published ("" when it published nothing readable).
    std::string contact;
  };
  // Becomes the display's instance, publishing `contact`, unless another
  // process is; of starts that claim at once exactly one gets it. Claiming
  // again while ours publishes the new contact. An error: the display cannot
  // be reached, and nothing is known.
  virtual Result<Claim> claim(const std::string& contact) = 0;
  // Gives the claim up; idempotent.
  virtual void release() = 0;

  // What became of a claim of ours when another client took it.
  enum class Kept {
    Held,       // nothing was taken: the claim is ours as it was
    TakenBack,  // another client took it, and it is ours again
    Lost,       // another instance holds it now (one that found it free)
  };
  // A descriptor that turns readable when the display has news of the claim;
  // -1 when there is none to watch.
  virtual int watch_fd() { return -1; }
  // Handles, without waiting on anything but the display, what the display
  // told since the last call: a claim of ours that another client took is
  // taken back, publishing `contact` again, unless another instance holds it
  // now. An error: the display cannot be reached any more.
  virtual Result<Kept> keep(const std::string& contact) {
    (void)contact;
    return Kept::Held;
  }
};

class SingleInstance {
 public:
  enum class Outcome {
    First,     // this is the instance: it holds the claim and listens
    Shown,     // another instance runs, and has shown its window
    NoAnswer,  // another instance holds the claim but did not answer in time
    Unchecked  // the display could not be reached: nothing is known
  };

  explicit SingleInstance(std::unique_ptr<InstanceDisplay> display);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Claims the display, or asks the instance that holds it to show itself and
  // waits up to `bound` for its answer (also while it is still starting, or
  // ending, when the claim may come free meanwhile). `detail` is set to what
  // went wrong for NoAnswer and Unchecked.
  Outcome take_or_ask(std::chrono::milliseconds bound, std::string* detail = nullptr);

  // The instance's listening socket, to watch for readability; -1 when there
  // is none.
  int listen_fd() const { return listen_fd_; }
  // The socket's abstract name, as published with the claim.
  const std::string& contact() const { return contact_; }
  // Serves the requests waiting on the socket without blocking: calls `show`
  // once for each and answers it. Only processes of this user are served.
  void serve(const std::function<void()>& show);

  // Readable when the display has news of the claim: `keep` is then due.
  // -1 when there is nothing to watch.
  int display_fd() const;
  // Keeps the claim of the instance after the display had news of it: one
  // that another client took is taken back, so that later starts still reach
  // this instance. When another instance holds it now, this one stops
  // listening (one instance serves a display) and says so in the log, as it
  // does when the display cannot be reached. Answers whether the display is
  // still worth watching.
  bool keep();

  // Gives the claim up, then the socket (a relaunch's new process takes
  // over, or the process is ending). Idempotent.
  void release();
  // Claims and listens again after `release`; false when another instance
  // holds the claim now.
  bool retake();

 private:
  void listen();
  void stop_listening();
  enum class Asked { Shown, NoAnswer, Unreachable, Foreign };
  Asked ask(const std::string& contact, std::chrono::steady_clock::time_point deadline, std::string& why);

  std::unique_ptr<InstanceDisplay> display_;
  int listen_fd_ = -1;
  std::string contact_;
};

}  // namespace zemti
