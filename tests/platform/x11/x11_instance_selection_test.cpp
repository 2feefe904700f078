// The instance's claim on the X server: one owner whatever the spelling of
// the display, exactly one of many starts at once, and a claim that ends
// with its owner's process however that ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/x11_instance_selection.hpp"

// After the test framework, whose names Xlib's macros would take.
#include <X11/Xlib.h>

namespace zemti {
namespace {

using namespace std::chrono_literals;

// A selection of the tests' own, so that a running program is not disturbed.
const std::string kSelection = "_ZEMTI_TEST_INSTANCE";

// The display's number, when DISPLAY names the local socket (":N" or ":N.S").
std::string local_number() {
  const char* d = std::getenv("DISPLAY");
  if (!d || d[0] != ':') return {};
  std::string n = d + 1;
  return n.substr(0, n.find('.'));
}

std::unique_ptr<InstanceDisplay> selection(const std::string& display) {
  return x11::make_instance_selection(display, kSelection);
}

TEST(X11InstanceSelection, EverySpellingOfTheDisplayFindsTheOneClaim) {
  const std::string n = local_number();
  if (n.empty()) GTEST_SKIP() << "needs a local X server (scripts/test starts one)";
  auto first = selection(":" + n);
  auto claimed = first->claim("first-contact");
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(claimed->ours);
  for (const std::string& spelling : {":" + n + ".0", "unix:" + n, "unix:" + n + ".0", "unix/:" + n}) {
    auto later = selection(spelling);
    auto seen = later->claim("later-contact");
    ASSERT_TRUE(seen) << spelling << ": " << seen.error();
    EXPECT_FALSE(seen->ours) << spelling;
    EXPECT_EQ(seen->contact, "first-contact") << spelling;
  }
  // Claiming again while ours publishes the new contact.
  claimed = first->claim("first-again");
  ASSERT_TRUE(claimed && claimed->ours);
  auto later = selection("unix:" + n);
  auto seen = later->claim("later-contact");
  ASSERT_TRUE(seen && !seen->ours);
  EXPECT_EQ(seen->contact, "first-again");

  first->release();
  first->release();
  seen = later->claim("later-contact");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->ours);
  later->release();
}

// Another X client that takes the selection, as any client may (a clipboard
// tool asked for the wrong selection, a careless script).
class Taker {
 public:
  Taker() : d_(XOpenDisplay(nullptr)) {}
  ~Taker() { leave(); }
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;
  bool take() {
    if (!d_) return false;
    const Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    const Atom sel = XInternAtom(d_, kSelection.c_str(), False);
    XSetSelectionOwner(d_, sel, w, CurrentTime);
    const bool ours = XGetSelectionOwner(d_, sel) == w;
    XSync(d_, False);
    return ours;
  }
  // Ends the client: the server lets go of what it owned.
  void leave() {
    if (d_) XCloseDisplay(d_);
    d_ = nullptr;
  }

 private:
  Display* d_;
};

// Waits until the display has news for the claim (bounded).
bool news_for(InstanceDisplay& display) {
  pollfd p{display.watch_fd(), POLLIN, 0};
  return p.fd >= 0 && ::poll(&p, 1, 10000) == 1;
}

// A claim that another client takes is taken back at the next look, whether
// that client still holds it or has gone, so later starts find the instance
// again; but never from another instance that found it free meanwhile.
TEST(X11InstanceSelection, AClaimAnotherClientTookIsTakenBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test starts one)";
  using Kept = InstanceDisplay::Kept;
  auto first = selection("");
  auto claimed = first->claim("first");
  ASSERT_TRUE(claimed && claimed->ours);
  auto kept = first->keep("first");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, Kept::Held) << "no news, nothing done";
  auto seen_by_later = [] {
    auto later = selection("");
    auto seen = later->claim("later");
    return seen ? (seen->ours ? std::string("ours") : seen->contact) : seen.error();
  };

  for (const bool stays : {true, false}) {
    SCOPED_TRACE(stays ? "the taker stays" : "the taker has gone");
    Taker taker;
    ASSERT_TRUE(taker.take());
    if (!stays) taker.leave();
    ASSERT_TRUE(news_for(*first));
    kept = first->keep("first");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, Kept::TakenBack);
    EXPECT_EQ(seen_by_later(), "first");
  }

  // Taken, and left free: another instance claims it before the first looks.
  {
    Taker taker;
    ASSERT_TRUE(taker.take());
    taker.leave();
  }
  auto second = selection("");
  claimed = second->claim("second");
  ASSERT_TRUE(claimed && claimed->ours);
  ASSERT_TRUE(news_for(*first));
  kept = first->keep("first");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, Kept::Lost);
  EXPECT_EQ(seen_by_later(), "second");
  second->release();
  first->release();
  EXPECT_EQ(first->watch_fd(), -1);
}

TEST(X11InstanceSelection, AnUnreachableDisplayIsAnError) {
  auto nowhere = x11::make_instance_selection(":8917", kSelection);
  auto claimed = nowhere->claim("x");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), "cannot open the X display \":8917\"");
}

// Starts at once, each a process of its own that keeps its connection until
// killed. Returns one line per start: "<i> ours" or "<i> <contact it saw>".
struct Race {
  std::vector<pid_t> children;
  std::string lines;
  ~Race() {
    for (pid_t child : children) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  void run(int starts) {
    int go[2], told[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(told), 0);
    for (int i = 0; i < starts; ++i) {
      const pid_t child = ::fork();
      if (child < 0) {
        for (int fd : {go[0], go[1], told[0], told[1]}) ::close(fd);
        FAIL() << "fork: " << std::strerror(errno);
      }
      if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 0) ::_exit(2);  // all start when the pipe closes
        auto mine = selection("");
        auto claimed = mine->claim("start-" + std::to_string(i));
        const std::string line = std::to_string(i) + " " +
                                 (!claimed        ? "error"
                                  : claimed->ours ? "ours"
                                                  : claimed->contact) +
                                 "\n";
        (void)!::write(told[1], line.data(), line.size());
        for (;;) ::pause();
      }
      children.push_back(child);
    }
    ::close(go[0]);
    ::close(told[1]);
    ::close(go[1]);
    char buf[256];
    while (std::count(lines.begin(), lines.end(), '\n') < starts) {
      const ssize_t got = ::read(told[0], buf, sizeof buf);
      if (got <= 0) break;
      lines.append(buf, static_cast<std::size_t>(got));
    }
    ::close(told[0]);
  }
};

// Exactly one of many starts at once owns the claim, and the others see its
// contact (a few rounds: a race that is lost only now and then shows).
// Killed, the owner's claim is free for the next start.
TEST(X11InstanceSelection, ExactlyOneOfManyStartsAtOnceOwnsTheClaim) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test starts one)";
  constexpr int kStarts = 16;
  for (int round = 0; round < 6; ++round) {
    Race race;
    race.run(kStarts);
    int owners = 0, owner = -1;
    std::vector<std::string> seen;
    std::istringstream in(race.lines);
    for (std::string word; in >> word;) {
      const int i = std::stoi(word);
      in >> word;
      if (word == "ours") {
        ++owners;
        owner = i;
      } else {
        seen.push_back(word);
      }
    }
    ASSERT_EQ(std::count(race.lines.begin(), race.lines.end(), '\n'), kStarts) << race.lines;
    ASSERT_EQ(owners, 1) << "round " << round << "\n" << race.lines;
    for (const auto& contact : seen) EXPECT_EQ(contact, "start-" + std::to_string(owner)) << race.lines;
    if (round > 0) continue;

    ::kill(race.children[static_cast<std::size_t>(owner)], SIGKILL);
    ::waitpid(race.children[static_cast<std::size_t>(owner)], nullptr, 0);
    // The server lets go of the claim once it has seen the connection close.
    auto next = selection("");
    bool ours = false;
    for (int i = 0; i < 200 && !ours; ++i) {
      auto claimed = next->claim("next");
      ASSERT_TRUE(claimed) << claimed.error();
      ours = claimed->ours;
      if (!ours) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(ours);
  }
}

}  // namespace
}  // namespace zemti
