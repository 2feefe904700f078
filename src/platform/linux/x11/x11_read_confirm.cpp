#include "platform/linux/x11/x11_read_confirm.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "platform/linux/x11/x11_client_socket.hpp"
#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_event_wait.hpp"

namespace zemti::x11 {

namespace {

// How often a process is looked at while it is waited for.
constexpr std::chrono::milliseconds kSampleEvery{2};
// How much longer than asked a wait may run while the server is busy.
constexpr int kBusyServerGrace = 5;

bool is_mapping_notice(const XEvent& ev, int xkb_event) {
  return ev.type == MappingNotify || (xkb_event >= 0 && ev.type == xkb_event);
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Where a sleeping thread waits, by the kernel function it sleeps in.
bool waits_for_input(const std::string& wchan) {
  return wchan.find("poll") != std::string::npos || wchan.find("select") != std::string::npos;
}

// One thread: its state letter ('R' running or about to, 'S' asleep, ...),
// where it sleeps (empty when the system does not tell) and how long it has
// run. False when it ended meanwhile.
struct ThreadLook {
  char state = '?';
  std::string wchan;
  unsigned long long run_ns = 0;
  bool run_known = false;
};
// Whether the system shows where the threads of `pid` sleep: to us only
// when we may read the process's memory map, as its environment file.
bool sleep_places_shown(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

char thread_state(const std::string& task) {
  // "<tid> (<name>) <state> ...": the name may hold anything, line breaks
  // too, but ends at the last ')'.
  const Result<std::string> stat = read_file(task + "/stat");
  const std::string line = stat ? stat.value() : std::string();
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}
bool look_at_thread(const std::string& task, bool places_shown, ThreadLook& out) {
  // Where a thread sleeps reads as nothing while it runs: the state is read
  // on both sides of it, and again when it changed in between or, where the
  // system shows sleep places, the place reads as nothing for a sleeping
  // thread (it went to sleep just then).
  for (int attempt = 0; attempt < 3; ++attempt) {
    const char state = thread_state(task);
    if (!state) return false;
    out.wchan = first_line(task + "/wchan");
    if (out.wchan == "0") out.wchan.clear();
    out.state = thread_state(task);
    if (!out.state) return false;
    if (out.state == state && (out.state != 'S' || !places_shown || !out.wchan.empty())) break;
  }
  std::ifstream sched(task + "/schedstat");
  out.run_known = static_cast<bool>(sched >> out.run_ns);
  return true;
}

}  // namespace

ProcessLook look_at_process(pid_t pid) {
  ProcessLook out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return out;
  out.exists = true;
  out.shown = sleep_places_shown(pid);
  if (!out.shown) {  // nothing its threads show would count
    ::closedir(dir);
    return out;
  }
  out.none_running = true;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ThreadLook t;
    if (!look_at_thread(tasks + "/" + e->d_name, true, t)) continue;  // the thread ended meanwhile
    if (t.state == 'Z' || t.state == 'X') continue;                   // ended, not yet reaped
    if (!t.run_known) out.shown = false;
    // Running, runnable (woken by input it has not taken yet), in a disk
    // wait, stopped, or asleep just as it was looked at: not waiting.
    if (t.state != 'S' || t.wchan.empty()) {
      out.none_running = false;
    } else if (waits_for_input(t.wchan)) {
      out.waiting_threads[static_cast<pid_t>(std::atol(e->d_name))] = t.run_ns;
    }
  }
  ::closedir(dir);
  return out;
}

ServerLook look_at_server(pid_t pid) {
  ServerLook out;
  const std::string main = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  ThreadLook t;
  out.shown = sleep_places_shown(pid);
  if (!look_at_thread(main, out.shown, t)) return out;
  out.exists = true;
  out.shown = out.shown && t.run_known;
  out.run_ns = t.run_ns;
  // A server of another user does not show where it sleeps, and asleep
  // elsewhere than in its wait for requests it may still owe a client
  // events: then it is not watched at all.
  out.waiting = out.shown && t.state == 'S' && waits_for_input(t.wchan);
  return out;
}

std::optional<pid_t> server_process(Display* d) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(ConnectionNumber(d), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
    return std::nullopt;
  }
  // The process that listens for the display may hand its connections to a
  // server it started (a compositor's on-demand server): only a server's own
  // process tells anything.
  const std::string name = first_line("/proc/" + std::to_string(cred.pid) + "/comm");
  if (name.empty() || name[0] != 'X') return std::nullopt;
  return cred.pid;
}

void ReadConfirmer::attach(Display* d, int xkb_event) {
  wm_protocols_ = XInternAtom(d, "WM_PROTOCOLS", False);
  net_wm_ping_ = XInternAtom(d, "_NET_WM_PING", False);
  net_wm_pid_ = XInternAtom(d, "_NET_WM_PID", False);
  wm_client_machine_ = XInternAtom(d, "WM_CLIENT_MACHINE", False);
  xkb_event_ = xkb_event;
  server_ = server_process(d);
  display_socket_ = peer_socket_name(ConnectionNumber(d));
}

std::optional<pid_t> ReadConfirmer::local_process(Display* d, Window w) {
  ErrorTrap trap(d);
  const auto pid = read_cardinal(d, w, net_wm_pid_);
  XTextProperty machine{};
  std::string host;
  if (XGetTextProperty(d, w, &machine, wm_client_machine_) && machine.value) {
    host.assign(reinterpret_cast<const char*>(machine.value), machine.nitems);
    XFree(machine.value);
  }
  if (trap.sync() || !pid || *pid == 0 || host.empty() || host != host_name()) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

void ReadConfirmer::ping(Display* d, const std::set<Window>& windows, Clock::time_point deadline, int wake_fd,
                         Outcome& out, std::set<Window>& silent) {
  if (windows.empty()) return;
  const Window root = DefaultRootWindow(d);
  XWindowAttributes root_attrs{};
  XGetWindowAttributes(d, root, &root_attrs);
  // The answers go to the root window: GTK and browsers send them to its
  // substructure listeners, Qt to its structure listeners.
  XSelectInput(d, root, root_attrs.your_event_mask | SubstructureNotifyMask | StructureNotifyMask);
  std::map<Window, long> waiting;
  for (Window w : windows) {
    ErrorTrap trap(d);
    Atom* protocols = nullptr;
    int n = 0;
    bool pings = false;
    if (XGetWMProtocols(d, w, &protocols, &n)) {
      pings = std::find(protocols, protocols + n, net_wm_ping_) != protocols + n;
      XFree(protocols);
    }
    if (trap.sync()) {
      ZLOG_DEBUG("zemti_lib::injection::inject", "Window {} is gone", w);
      out.confirmed.insert(w);  // gone: it reads nothing more
      continue;
    }
    if (!pings) {
      silent.insert(w);
      continue;
    }
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = wm_protocols_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
    ev.xclient.data.l[1] = ++token_;
    ev.xclient.data.l[2] = static_cast<long>(w);
    XSendEvent(d, w, False, NoEventMask, &ev);
    if (trap.sync()) {
      out.confirmed.insert(w);
    } else {
      waiting[w] = token_;
    }
  }
  std::vector<XEvent> notices;  // left for the keymap to read
  auto take = [&](XEvent& ev) {
    if (is_mapping_notice(ev, xkb_event_)) {
      notices.push_back(ev);
    } else if (ev.type == ClientMessage && ev.xclient.message_type == wm_protocols_ &&
               static_cast<Atom>(ev.xclient.data.l[0]) == net_wm_ping_) {
      const auto w = static_cast<Window>(ev.xclient.data.l[2]);
      auto it = waiting.find(w);
      if (it != waiting.end() && it->second == ev.xclient.data.l[1]) {
        waiting.erase(it);
        out.confirmed.insert(w);
      }
    }
    return waiting.empty();
  };
  if (!waiting.empty()) {
    EventWait how;
    how.deadline = deadline;
    how.wake_fd = wake_fd;
    if (read_events(d, how, take) == WaitEnd::Woken) out.woken = true;
  }
  XSelectInput(d, root, root_attrs.your_event_mask);
  XSync(d, False);
  while (XPending(d)) {
    XEvent ev;
    XNextEvent(d, &ev);
    take(ev);
  }
  for (auto it = notices.rbegin(); it != notices.rend(); ++it) XPutBackEvent(d, &*it);
}

namespace {

// The X server's main thread, looked at right before and after each look at
// the processes: whether it stayed asleep waiting for requests without
// running in between (then it owed no client anything), and how long it has
// been busy in all. A server that is gone or does not show where it sleeps is
// not watched from then on.
class ServerWatch {
 public:
  ServerWatch(std::optional<pid_t> pid, Clock::time_point start) : pid_(pid.value_or(0)), last_(start) {}
  bool watched() const { return pid_ > 0; }
  void look_before() {
    if (watched()) before_ = look_at_server(pid_);
  }
  // Whether it stayed idle since look_before().
  bool stayed_idle(Clock::time_point now) {
    if (!watched()) return false;
    const ServerLook after = look_at_server(pid_);
    if (!before_.exists || !before_.shown || !after.shown) {
      pid_ = 0;
      return false;
    }
    const bool idle = before_.waiting && after.waiting && before_.run_ns == after.run_ns;
    if (!idle) busy_ += now - last_;
    last_ = now;
    return idle;
  }
  Clock::duration busy() const { return busy_; }

 private:
  pid_t pid_;  // 0: not watched
  ServerLook before_;
  Clock::time_point last_;
  Clock::duration busy_{};
};

// A client process and its connections to the display, looked at until it
// has read and handled everything sent to it.
class ProcessWatch {
 public:
  ProcessWatch(pid_t pid, std::optional<std::set<ino_t>> connections)
      : pid_(pid), connections_(std::move(connections)) {}

  // Read: its side holds nothing unread or unhandled; whether the server
  // owed it nothing is for the caller to add.
  enum class Verdict { Reading, Read, CannotTell, Gone };
  // One look, taken between two looks at the server.
  Verdict look(Clock::time_point now) {
    const ProcessLook p = look_at_process(pid_);
    if (!p.exists) return Verdict::Gone;
    if (!p.shown) return Verdict::CannotTell;
    bool one_quiet = false;
    std::map<pid_t, Quiet> next;
    for (const auto& [tid, run_ns] : p.waiting_threads) {
      const auto was = quiet_.find(tid);
      const Quiet q{run_ns, was != quiet_.end() && was->second.run_ns == run_ns ? was->second.since : now};
      next[tid] = q;
      one_quiet = one_quiet || now - q.since >= kProcessQuiet;
    }
    quiet_ = std::move(next);
    if (!p.none_running || !one_quiet) return Verdict::Reading;
    // Connections the system does not show: quiet, and it must also settle.
    if (!connections_ || connections_->empty()) return Verdict::CannotTell;
    const auto unread = unread_bytes(*connections_);
    if (!unread) return Verdict::CannotTell;
    return *unread == 0 ? Verdict::Read : Verdict::Reading;
  }

 private:
  struct Quiet {
    unsigned long long run_ns = 0;
    Clock::time_point since;  // the first look that saw it waiting with this run time
  };
  pid_t pid_;
  std::optional<std::set<ino_t>> connections_;
  std::map<pid_t, Quiet> quiet_;  // its threads waiting for input
};

// Waits for the settle time (in `windows`) of each window in `settle` that
// ends by `deadline`; false when woken.
bool wait_to_settle(const std::set<Window>& settle, const std::map<Window, Clock::time_point>& windows,
                    Clock::time_point deadline, int wake_fd, std::set<Window>& confirmed) {
  for (Window w : settle) {
    const auto due = windows.at(w);
    if (due > deadline) continue;
    if (!sleep_until(due, wake_fd)) return false;
    confirmed.insert(w);
  }
  return true;
}

}  // namespace

bool ReadConfirmer::watch_processes(const std::map<pid_t, std::set<Window>>& processes, Clock::time_point deadline,
                                    int wake_fd, std::set<Window>& confirmed, std::set<Window>& settle) {
  std::map<pid_t, ProcessWatch> watching;
  for (const auto& [pid, ws] : processes)
    watching.emplace(pid, ProcessWatch(pid, connections_to(pid, display_socket_)));
  const auto start = Clock::now();
  ServerWatch server(server_, start);
  // Time the server spends busy (a backlog on a loaded machine) does not
  // count against the wait, up to kBusyServerGrace times the wait asked for.
  const auto grace_end = deadline + (deadline > start ? (deadline - start) * kBusyServerGrace : Clock::duration{});
  while (!watching.empty()) {
    const auto now = Clock::now();
    server.look_before();
    std::map<pid_t, ProcessWatch::Verdict> verdicts;
    for (auto& [pid, w] : watching) verdicts[pid] = w.look(now);
    const bool server_idle = server.stayed_idle(now);
    for (auto it = watching.begin(); it != watching.end();) {
      const pid_t pid = it->first;
      ProcessWatch::Verdict v = verdicts[pid];
      // Read only counts when the server owed it nothing meanwhile; without
      // a server to watch the window must also settle.
      if (v == ProcessWatch::Verdict::Read && server.watched() && !server_idle) v = ProcessWatch::Verdict::Reading;
      if (v == ProcessWatch::Verdict::Reading) {
        ++it;
        continue;
      }
      ZLOG_DEBUG("zemti_lib::injection::inject", "Process {}: {} after {} ms, server {} {}", pid,
                 v == ProcessWatch::Verdict::Gone   ? "gone"
                 : v == ProcessWatch::Verdict::Read ? "read everything"
                                                    : "cannot tell what it read",
                 std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count(), server_ ? *server_ : 0,
                 server.watched() ? "watched" : "not watched");
      const bool sure = v == ProcessWatch::Verdict::Gone || (v == ProcessWatch::Verdict::Read && server.watched());
      for (Window win : processes.at(pid)) (sure ? confirmed : settle).insert(win);
      it = watching.erase(it);
    }
    const auto until = std::min(grace_end, deadline + server.busy());
    if (watching.empty() || now >= until) break;
    if (!sleep_until(std::min(until, Clock::now() + kSampleEvery), wake_fd)) return false;
  }
  return true;
}

ReadConfirmer::Outcome ReadConfirmer::confirm(Display* d, const std::map<Window, Clock::time_point>& windows,
                                              Clock::time_point deadline, int wake_fd) {
  Outcome out;
  std::set<Window> all, silent;
  for (const auto& [w, due] : windows) all.insert(w);
  ping(d, all, deadline, wake_fd, out, silent);
  if (out.woken || silent.empty()) return out;
  confirm_silent(d, windows, silent, deadline, wake_fd, out);
  return out;
}

ReadConfirmer::Outcome ReadConfirmer::confirm_without_pings(Display* d, Window w, Clock::time_point settled,
                                                            Clock::time_point deadline, int wake_fd) {
  Outcome out;
  confirm_silent(d, {{w, settled}}, {w}, deadline, wake_fd, out);
  return out;
}

void ReadConfirmer::confirm_silent(Display* d, const std::map<Window, Clock::time_point>& windows,
                                   const std::set<Window>& silent, Clock::time_point deadline, int wake_fd,
                                   Outcome& out) {
  // The server has handled our keys (a round trip after the ones that sent
  // them); what it made of them may still wait in it, or on the reader's
  // connection, for their reader.
  XSync(d, False);
  std::map<pid_t, std::set<Window>> processes;
  std::set<Window> settle;
  for (Window w : silent) {
    if (auto pid = local_process(d, w)) {
      processes[*pid].insert(w);
    } else {
      ZLOG_DEBUG("zemti_lib::injection::inject", "Window {} has no process on this machine", w);
      settle.insert(w);
    }
  }
  if (!watch_processes(processes, deadline, wake_fd, out.confirmed, settle) ||
      !wait_to_settle(settle, windows, deadline, wake_fd, out.confirmed))
    out.woken = true;
}

ReadConfirmer::Answer ReadConfirmer::ping_one(Display* d, Window reader, Clock::time_point deadline, int wake_fd) {
  Outcome out;
  std::set<Window> silent;
  ping(d, {reader}, deadline, wake_fd, out, silent);
  if (out.woken) return Answer::Woken;
  if (!silent.empty()) return Answer::NoPings;
  return out.confirmed.count(reader) ? Answer::Answered : Answer::TimedOut;
}

}  // namespace zemti::x11
