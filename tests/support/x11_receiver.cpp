// A small X11 window for the tests: it records exactly the text it receives
// as key input (and what a Control+V paste fetches from the clipboard) by
// appending it to a file, and it can own or read the clipboard on request.
//
//   zemti_test_receiver <output file> [title] [--ping] [--event-delay-us=N] [--remote] [--poll-thread]
//
// --ping: answers the window manager's pings (_NET_WM_PING), as the common
// toolkits do. --remote: names another machine (WM_CLIENT_MACHINE), as a
// program shown from elsewhere does; otherwise this machine and its process. --event-delay-us: a busy application: it pauses so long
// before it takes each event from its queue (Xlib has read what the server
// sent by then). --poll-thread: one more thread, asleep in poll on a pipe
// nobody writes to (as a program's helper thread waits).
//
// Prints "READY 0x<window>" once mapped. Commands on standard input, one a
// line, each answered on standard output:
//   offer <target> <hex bytes>   add a format and own the clipboard -> "OK"
//   fetch <target>               read the clipboard -> "DATA <hex>" or "NONE"
//                                ("NONE" too when the owner has not answered
//                                within 3 s, so answers never fall behind)
//   destroy                      destroy the window, keep running -> "OK"
//   stall                        -> "OK", then the thread that reads the
//                                display sleeps on standard input, reading
//                                nothing of the display, until the next line
//                                (any) -> "OK"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hex_text.hpp"

namespace {

using zemti::testing::from_hex;
using zemti::testing::to_hex;

Display* d = nullptr;
Window win = None;
int out_fd = -1;
std::map<Atom, std::string> offered;
Atom clipboard, targets, utf8, paste_prop, fetch_prop;
bool fetching = false;
std::chrono::steady_clock::time_point fetch_deadline;

void record(const std::string& s) {
  if (!s.empty() && ::write(out_fd, s.data(), s.size()) < 0) std::perror("write");
}

void reply(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}


std::string read_property(Atom prop) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, win, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n * (format / 8));
    XFree(data);
  }
  return out;
}

void answer_request(const XSelectionRequestEvent& rq) {
  XSelectionEvent ev{};
  ev.type = SelectionNotify;
  ev.requestor = rq.requestor;
  ev.selection = rq.selection;
  ev.target = rq.target;
  ev.time = rq.time;
  ev.property = None;
  Atom prop = rq.property == None ? rq.target : rq.property;
  if (rq.target == targets) {
    std::vector<Atom> list{targets};
    for (auto& [a, _] : offered) list.push_back(a);
    XChangeProperty(d, rq.requestor, prop, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    ev.property = prop;
  } else if (auto it = offered.find(rq.target); it != offered.end()) {
    XChangeProperty(d, rq.requestor, prop, rq.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->second.data()), static_cast<int>(it->second.size()));
    ev.property = prop;
  }
  XSendEvent(d, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&ev));
  XFlush(d);
}

void command(const std::string& line) {
  auto sp = line.find(' ');
  std::string verb = line.substr(0, sp);
  std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (verb == "offer") {
    auto sp2 = rest.find(' ');
    std::string target = rest.substr(0, sp2);
    offered[XInternAtom(d, target.c_str(), False)] = sp2 == std::string::npos ? "" : from_hex(rest.substr(sp2 + 1));
    XSetSelectionOwner(d, clipboard, win, CurrentTime);
    XSync(d, False);
    reply(XGetSelectionOwner(d, clipboard) == win ? "OK" : "FAILED");
  } else if (verb == "fetch") {
    fetching = true;
    fetch_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    XConvertSelection(d, clipboard, XInternAtom(d, rest.c_str(), False), fetch_prop, win, CurrentTime);
    XFlush(d);
  } else if (verb == "stall") {
    reply("OK");
    char c = 0;
    while (c != '\n' && ::read(STDIN_FILENO, &c, 1) == 1) {
    }
    reply("OK");
  } else if (verb == "destroy") {
    XDestroyWindow(d, win);
    XSync(d, False);
    win = None;
    reply("OK");
  } else {
    reply("UNKNOWN");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output file> [title] [--ping] [--event-delay-us=N] [--remote] [--poll-thread]\n",
                 argv[0]);
    return 2;
  }
  bool answers_ping = false, remote = false, poll_thread = false;
  long event_delay_us = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--ping") answers_ping = true;
    if (opt == "--remote") remote = true;
    if (opt == "--poll-thread") poll_thread = true;
    if (opt.rfind("--event-delay-us=", 0) == 0) event_delay_us = std::stol(opt.substr(17));
  }
  int idle[2];
  if (poll_thread && ::pipe(idle) == 0) {
    std::thread([fd = idle[0]] {
      pollfd p{fd, POLLIN, 0};
      for (;;) (void)::poll(&p, 1, -1);
    }).detach();
  }
  std::setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  out_fd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  d = XOpenDisplay(nullptr);
  if (out_fd < 0 || !d) {
    std::fprintf(stderr, "receiver: cannot open %s\n", out_fd < 0 ? argv[1] : "the display");
    return 1;
  }
  clipboard = XInternAtom(d, "CLIPBOARD", False);
  targets = XInternAtom(d, "TARGETS", False);
  utf8 = XInternAtom(d, "UTF8_STRING", False);
  paste_prop = XInternAtom(d, "ZEMTI_PASTE", False);
  fetch_prop = XInternAtom(d, "ZEMTI_FETCH", False);

  win = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 320, 120, 0, 0, 0xffffff);
  XStoreName(d, win, argc > 2 ? argv[2] : "zemti receiver");
  XClassHint cls{const_cast<char*>("zemti-receiver"), const_cast<char*>("ZemtiReceiver")};
  XSetClassHint(d, win, &cls);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, win, &hints);
  char host[256] = "elsewhere.invalid";
  if (!remote) ::gethostname(host, sizeof host - 1);
  XTextProperty machine{};
  char* host_list[] = {host};
  if (XStringListToTextProperty(host_list, 1, &machine)) {
    XSetWMClientMachine(d, win, &machine);
    XFree(machine.value);
  }
  long pid = getpid();
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  const Atom wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom net_wm_ping = XInternAtom(d, "_NET_WM_PING", False);
  if (answers_ping) XSetWMProtocols(d, win, &net_wm_ping, 1);
  XSelectInput(d, win, KeyPressMask | StructureNotifyMask | FocusChangeMask | PropertyChangeMask);

  XIM im = XOpenIM(d, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win,
                          XNFocusWindow, win, nullptr)
              : nullptr;
  XMapWindow(d, win);

  bool ready = false;
  std::string pending_in;
  for (;;) {
    while (XPending(d)) {
      XEvent ev;
      if (event_delay_us > 0) ::usleep(static_cast<useconds_t>(event_delay_us));
      XNextEvent(d, &ev);
      if (XFilterEvent(&ev, None)) continue;
      switch (ev.type) {
        case MapNotify:
          if (!ready) {
            ready = true;
            char line[64];
            std::snprintf(line, sizeof line, "READY 0x%lx", win);
            reply(line);
          }
          break;
        case KeyPress: {
          KeySym sym = XLookupKeysym(&ev.xkey, 0);
          if (ev.xkey.state & ControlMask) {
            if (sym == XK_v) XConvertSelection(d, clipboard, utf8, paste_prop, win, ev.xkey.time);
            break;
          }
          if (sym == XK_Return || sym == XK_KP_Enter) {
            record("\n");
            break;
          }
          char buf[64];
          KeySym got = NoSymbol;
          int n = 0;
          if (ic) {
            Status st = 0;
            n = Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf, &got, &st);
            if (st != XLookupChars && st != XLookupBoth) n = 0;
          } else {
            n = XLookupString(&ev.xkey, buf, sizeof buf, &got, nullptr);
          }
          record(std::string(buf, n > 0 ? n : 0));
          break;
        }
        case SelectionNotify:
          if (ev.xselection.property == paste_prop) {
            record(read_property(paste_prop));
          } else if (fetching) {
            fetching = false;
            reply(ev.xselection.property == fetch_prop ? "DATA " + to_hex(read_property(fetch_prop)) : "NONE");
          }
          break;
        case ClientMessage:
          if (answers_ping && ev.xclient.message_type == wm_protocols &&
              static_cast<Atom>(ev.xclient.data.l[0]) == net_wm_ping) {
            ev.xclient.window = DefaultRootWindow(d);
            XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
            XFlush(d);
          }
          break;
        case MappingNotify:
          XRefreshKeyboardMapping(&ev.xmapping);
          break;
        case SelectionRequest:
          answer_request(ev.xselectionrequest);
          break;
        case SelectionClear:
          offered.clear();
          break;
        default:
          break;
      }
    }
    int wait_ms = -1;
    if (fetching) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(fetch_deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        fetching = false;  // a late answer is ignored
        reply("NONE");
        continue;
      }
      wait_ms = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) <= 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[65536];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return 0;  // the test has gone
      pending_in.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending_in.find('\n')) != std::string::npos) {
        std::string line = pending_in.substr(0, nl);
        pending_in.erase(0, nl + 1);
        command(line);
      }
    }
  }
}
