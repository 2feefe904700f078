#include "platform/linux/x11/x11_read_confirm.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_event_wait.hpp"

namespace zemti::x11 {

namespace {

// How often a process is looked at while it is waited for.
constexpr std::chrono::milliseconds kSampleEvery{2};

bool is_mapping_notice(const XEvent& ev, int xkb_event) {
  return ev.type == MappingNotify || (xkb_event >= 0 && ev.type == xkb_event);
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

ProcessSample sample_process(pid_t pid) {
  ProcessSample out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return out;
  out.exists = true;
  bool all_waiting = true, in_poll = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + e->d_name;
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the thread ended meanwhile
    // "<tid> (<name>) <state> ...": the name may hold anything but ends at the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    std::ifstream wchan_file(task + "/wchan");
    std::string wchan;
    std::getline(wchan_file, wchan);
    std::ifstream sched(task + "/schedstat");
    unsigned long long ns = 0;
    if (wchan.empty() || wchan == "0" || !(sched >> ns)) {
      out.known = false;
      continue;
    }
    out.run_ns += ns;
    const bool polling = wchan.find("poll") != std::string::npos || wchan.find("select") != std::string::npos;
    if (polling) in_poll = true;
    if (line[close + 2] != 'S' || !(polling || wchan.find("futex") != std::string::npos)) all_waiting = false;
  }
  ::closedir(dir);
  out.waiting = out.known && all_waiting && in_poll;
  return out;
}

void ReadConfirmer::attach(Display* d, int xkb_event) {
  wm_protocols_ = XInternAtom(d, "WM_PROTOCOLS", False);
  net_wm_ping_ = XInternAtom(d, "_NET_WM_PING", False);
  net_wm_pid_ = XInternAtom(d, "_NET_WM_PID", False);
  wm_client_machine_ = XInternAtom(d, "WM_CLIENT_MACHINE", False);
  xkb_event_ = xkb_event;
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
  // Every event the server made of our keys has left it (a round trip after
  // the one that sent them): a process with unread input is awake from now on.
  XSync(d, False);
  std::map<pid_t, std::set<Window>> processes;
  std::map<Window, Clock::time_point> settle;
  for (Window w : silent) {
    if (auto pid = local_process(d, w)) {
      processes[*pid].insert(w);
    } else {
      settle[w] = windows.at(w);
    }
  }
  // Each process is watched until it has waited for input, without running,
  // for kProcessQuiet; one whose threads the system does not show falls back
  // to the settle time.
  struct Watch {
    unsigned long long run_ns = 0;
    std::optional<Clock::time_point> quiet_since;
  };
  std::map<pid_t, Watch> watching;
  for (const auto& [pid, ws] : processes) watching[pid] = {};
  while (!watching.empty()) {
    const auto now = Clock::now();
    for (auto it = watching.begin(); it != watching.end();) {
      const ProcessSample s = sample_process(it->first);
      Watch& w = it->second;
      if (s.exists && !s.known) {
        for (Window win : processes[it->first]) settle[win] = windows.at(win);
        it = watching.erase(it);
        continue;
      }
      const bool still = s.waiting && w.quiet_since && s.run_ns == w.run_ns;
      if (!s.exists || (still && now - *w.quiet_since >= kProcessQuiet)) {
        for (Window win : processes[it->first]) out.confirmed.insert(win);
        it = watching.erase(it);
        continue;
      }
      if (!still) w.quiet_since = s.waiting ? std::optional(now) : std::nullopt;
      w.run_ns = s.run_ns;
      ++it;
    }
    if (watching.empty() || now >= deadline) break;
    if (!sleep_until(std::min(deadline, Clock::now() + kSampleEvery), wake_fd)) {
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
