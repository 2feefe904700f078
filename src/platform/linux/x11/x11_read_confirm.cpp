#include "platform/linux/x11/x11_read_confirm.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/log.hpp"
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
  const std::string line = first_line(task + "/stat");
  // "<tid> (<name>) <state> ...": the name may hold anything but ends at the last ')'.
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

ProcessSample sample_process(pid_t pid) {
  ProcessSample out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return out;
  out.exists = true;
  out.known = sleep_places_shown(pid);
  if (!out.known) {  // nothing its threads show would count
    ::closedir(dir);
    return out;
  }
  bool all_asleep = true, one_waits = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ThreadLook t;
    if (!look_at_thread(tasks + "/" + e->d_name, true, t)) continue;  // the thread ended meanwhile
    if (t.state == 'Z' || t.state == 'X') continue;                   // ended, not yet reaped
    if (!t.run_known) out.known = false;
    out.run_ns += t.run_ns;
    // Running, runnable (woken by input it has not taken yet), in a disk
    // wait, stopped, or asleep just as it was looked at: not waiting.
    if (t.state != 'S' || t.wchan.empty()) {
      all_asleep = false;
    } else if (waits_for_input(t.wchan)) {
      one_waits = true;
    }
  }
  ::closedir(dir);
  out.waiting = out.known && all_asleep && one_waits;
  return out;
}

ProcessSample sample_server(pid_t pid) {
  ProcessSample out;
  const std::string main = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  const bool shown = sleep_places_shown(pid);
  ThreadLook t;
  if (!look_at_thread(main, shown, t)) return out;
  out.exists = true;
  out.known = t.run_known;
  out.run_ns = t.run_ns;
  // A server of another user does not show where it sleeps: asleep is all
  // that can be told then, and a server asleep elsewhere than in its wait
  // for requests comes back to it before it answers anyone.
  const bool where = t.wchan.empty() ? !shown : waits_for_input(t.wchan);
  out.waiting = out.known && t.state == 'S' && where;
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

ReadConfirmer::Outcome ReadConfirmer::confirm(Display* d, const std::map<Window, Clock::time_point>& windows,
                                              Clock::time_point deadline, int wake_fd) {
  Outcome out;
  std::set<Window> all, silent;
  for (const auto& [w, due] : windows) all.insert(w);
  ping(d, all, deadline, wake_fd, out, silent);
  if (out.woken || silent.empty()) return out;
  // The server has handled our keys (a round trip after the ones that sent
  // them); what it made of them may still wait in it for their reader.
  XSync(d, False);
  std::map<pid_t, std::set<Window>> processes;
  std::map<Window, Clock::time_point> settle;
  for (Window w : silent) {
    if (auto pid = local_process(d, w)) {
      processes[*pid].insert(w);
    } else {
      ZLOG_DEBUG("zemti_lib::injection::inject", "Window {} has no process on this machine", w);
      settle[w] = windows.at(w);
    }
  }
  // Each process is watched until it has waited for input, without running,
  // for kProcessQuiet, and the server, looked at right before and after one
  // of those looks, waited for requests and did not run in between: then the
  // server owed the process nothing (no event unwritten, no request
  // unanswered), and the process had taken in everything. A process whose
  // threads the system does not show, or one watched without the server,
  // must also wait for the settle time. Time the server spends busy (a
  // backlog on a loaded machine) does not count against the wait, up to
  // kBusyServerGrace times the wait asked for.
  struct Watch {
    unsigned long long run_ns = 0;
    std::optional<Clock::time_point> quiet_since;
    bool server_idle_seen = false;  // in a look since quiet_since
  };
  std::map<pid_t, Watch> watching;
  for (const auto& [pid, ws] : processes) watching[pid] = {};
  auto settle_also = [&](pid_t pid) {
    for (Window win : processes[pid]) settle[win] = windows.at(win);
  };
  bool server_shown = server_.has_value();
  const auto start = Clock::now();
  const auto grace_end = deadline + (deadline > start ? (deadline - start) * kBusyServerGrace : Clock::duration{});
  Clock::duration server_busy{};
  auto last = start;
  while (!watching.empty()) {
    const auto now = Clock::now();
    ProcessSample before, after;
    if (server_shown) before = sample_server(*server_);
    std::map<pid_t, ProcessSample> seen;
    for (const auto& [pid, w] : watching) seen[pid] = sample_process(pid);
    if (server_shown) after = sample_server(*server_);
    if (server_shown && (!before.exists || !before.known)) {
      server_shown = false;  // from now on each process also waits for its settle time
    }
    const bool server_idle = server_shown && before.waiting && after.waiting && before.run_ns == after.run_ns;
    if (server_shown && !server_idle) server_busy += now - last;
    last = now;
    for (auto it = watching.begin(); it != watching.end();) {
      const ProcessSample& s = seen[it->first];
      Watch& w = it->second;
      if (s.exists && !s.known) {
        ZLOG_DEBUG("zemti_lib::injection::inject", "Process {} does not show its threads", it->first);
        settle_also(it->first);
        it = watching.erase(it);
        continue;
      }
      const bool still = s.waiting && w.quiet_since && s.run_ns == w.run_ns;
      if (!still) {
        w.quiet_since = s.waiting ? std::optional(now) : std::nullopt;
        w.server_idle_seen = false;
      }
      if (s.waiting && server_idle) w.server_idle_seen = true;
      w.run_ns = s.run_ns;
      const bool quiet = still && now - *w.quiet_since >= kProcessQuiet;
      if (!s.exists || (quiet && (w.server_idle_seen || !server_shown))) {
        ZLOG_DEBUG("zemti_lib::injection::inject", "Process {} has read its input: {}, waited {} ms, server {} {}",
                   it->first, s.exists ? "waiting" : "gone",
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count(), server_ ? *server_ : 0,
                   server_shown ? "watched" : "not watched");
        if (s.exists && !server_shown) {
          settle_also(it->first);
        } else {
          for (Window win : processes[it->first]) out.confirmed.insert(win);
        }
        it = watching.erase(it);
        continue;
      }
      ++it;
    }
    const auto until = std::min(grace_end, deadline + server_busy);
    if (watching.empty() || now >= until) break;
    if (!sleep_until(std::min(until, Clock::now() + kSampleEvery), wake_fd)) {
      out.woken = true;
      return out;
    }
  }
  for (const auto& [w, due] : settle) {
    if (due > deadline) continue;
    if (!sleep_until(due, wake_fd)) {
      out.woken = true;
      return out;
    }
    out.confirmed.insert(w);
  }
  return out;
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
