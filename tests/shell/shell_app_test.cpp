// The real executable on the test display: start-up, windows, tray, the
// command table through the page bridge, and a whole dictation.
#include <gtest/gtest.h>

// Before any Xlib header: Xlib's macros clash with the HTTP library's names.
#include "support/loopback_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "common/json.hpp"
#include "settings/settings.hpp"
#include "support/test_support.hpp"
#include "support/x11_receiver_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#undef None
#undef Status

namespace zemti {
namespace {

using namespace std::chrono_literals;
using testing::run_command;

// Every process a test starts is stopped when the test ends, also when it
// fails: the objects below stop theirs when they go out of scope. Two more
// guards cover a test program that ends without unwinding: each child is
// killed by the kernel when this program dies (the parent-death signal), and
// the process groups still running are killed on exit() (Xlib's fatal error
// path ends the program so).
std::vector<pid_t>& live_groups() {
  static std::vector<pid_t> groups;
  return groups;
}
void kill_live_groups() {
  for (pid_t g : live_groups()) kill(-g, SIGKILL);
}
void track_group(pid_t g) {
  static const bool hooked = std::atexit(kill_live_groups) == 0;
  (void)hooked;
  live_groups().push_back(g);
}
void untrack_group(pid_t g) { std::erase(live_groups(), g); }

// In a child between fork() and exec: its own process group, and killed
// with this program.
void child_dies_with_parent(pid_t parent) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(125);  // the parent died before the signal was set
}

// One run of the executable; its standard error goes to a file.
class AppRun {
 public:
  AppRun(const std::filesystem::path& cwd, std::map<std::string, std::string> env, std::vector<std::string> unset = {})
      : log_(cwd / "zemti.log") {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      child_dies_with_parent(parent);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      for (const auto& k : unset) unsetenv(k.c_str());
      execl(ZEMTI_EXE, ZEMTI_EXE, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0) {
      setpgid(pid_, pid_);  // so that the group exists before the first kill(-pid)
      track_group(pid_);
    }
  }
  ~AppRun() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);  // with the web engine's helpers
    if (!status_) waitpid(pid_, nullptr, 0);
    untrack_group(pid_);
  }
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;

  std::vector<std::string> lines() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string text() const { return testing::read_text_file(log_); }
  // Waits until a line holds `needle`.
  bool wait_line(const std::string& needle, std::chrono::milliseconds timeout = 30s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Never to pid -1 (a fork that failed): that would signal every process there is.
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status, once the process has ended (bounded wait).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s) {
    if (pid_ <= 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct XWindow {
  Window id = 0;
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  std::vector<std::string> states;
};

// Xlib's default handler ends the program on any error reply. The windows
// read here belong to other processes and may go away between two requests
// (a "BadWindow" answer); the requests' results say that the window is gone.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Reads the display: our windows and the active one.
class Screen {
 public:
  Screen() : d_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_x_error); }
  ~Screen() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // Every window of class "zemti" (top-level windows and the tray icon).
  std::vector<XWindow> ours() {
    std::vector<XWindow> out;
    walk(DefaultRootWindow(d_), out);
    return out;
  }
  std::optional<XWindow> find(const std::function<bool(const XWindow&)>& pred,
                              std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& w : ours()) {
        if (pred(w)) return w;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  Window active() {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data && n == 1) {
      w = *reinterpret_cast<Window*>(data);
    }
    if (data) XFree(data);
    return w;
  }
  // The ICCCM state the window manager gave the window: 1 normal, 3 iconic
  // (minimized), 0 withdrawn or none.
  long wm_state(Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    const Atom state = XInternAtom(d_, "WM_STATE", False);
    long out = 0;
    if (XGetWindowProperty(d_, w, state, 0, 2, False, state, &type, &format, &n, &after, &data) == Success && data &&
        n >= 1 && format == 32) {
      out = reinterpret_cast<long*>(data)[0];
    }
    if (data) XFree(data);
    return out;
  }
  // Waits (bounded) until the window's state is `state`.
  bool wait_wm_state(Window w, long state, std::chrono::milliseconds timeout = 10s) {
    return testing::eventually([&] { return wm_state(w) == state; }, timeout);
  }

 private:
  void walk(Window w, std::vector<XWindow>& out) {
    XClassHint hint{};
    if (XGetClassHint(d_, w, &hint)) {
      const bool zemti = hint.res_name && std::string(hint.res_name) == "zemti";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (zemti) {
        if (auto described = describe(w)) out.push_back(std::move(*described));
      }
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) walk(children[i], out);
    if (children) XFree(children);
  }
  // None when the window went away meanwhile.
  std::optional<XWindow> describe(Window w) {
    XWindow out;
    out.id = w;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a)) return std::nullopt;
    out.width = a.width;
    out.height = a.height;
    out.viewable = a.map_state == IsViewable;
    Window child;
    if (!XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &out.x, &out.y, &child)) return std::nullopt;
    char* name = nullptr;
    if (XFetchName(d_, w, &name) && name) {
      out.name = name;
      XFree(name);
    }
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_STATE", False), 0, 32, False, XA_ATOM, &type, &format, &n,
                           &after, &data) == Success &&
        data) {
      for (unsigned long i = 0; i < n; ++i) {
        char* an = XGetAtomName(d_, reinterpret_cast<Atom*>(data)[i]);
        out.states.push_back(an);
        XFree(an);
      }
    }
    if (data) XFree(data);
    return out;
  }
  Display* d_;
};

bool is_main(const XWindow& w) { return w.name == "Zemti" && w.width == 480 && w.viewable; }
bool is_indicator(const XWindow& w) { return w.name.empty() && w.width == 260 && w.height == 108 && w.viewable; }
bool is_tray_icon(const XWindow& w) { return w.width <= 64 && w.height <= 64 && w.viewable; }
std::optional<XWindow> tray_menu(Screen& screen, Window icon);
bool menu_closed(Screen& screen, Window menu);
void close_from_title_bar(Window w);

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The page the tests serve in place of the app's pages: it calls the
// commands of calls.js and writes every answer and event to the console,
// which the shell logs.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style nonce="__ZEMTI_STYLE_NONCE__">body { margin: 0 }</style>
<script src="/qwebchannel.js"></script><script src="/calls.js"></script><script src="/test.js"></script>
</head><body></body></html>
)";
constexpr const char* kScript = R"(
const main = location.pathname === "/index.html";
const tag = main ? "MAIN" : "IND";
new QWebChannel(qt.webChannelTransport, (ch) => {
  const z = ch.objects.zemti;
  z.reply.connect((id, ok, payload) => console.log("REPLY " + id + " " + ok + " " + payload));
  z.event.connect((name, payload) => console.log(tag + " EVENT " + name + " " + payload));
  console.log(tag + " READY");
  if (!main) {
    // The indicator's page runs the steps the test writes, /step-1.js, /step-2.js, ...
    window.Z = z;
    steps(1);
    return;
  }
  // The calls start once the test has seen both pages ready and written go.js;
  // pages loaded with CALLS null (a relaunched program's) make none.
  if (CALLS) whenGo(() => run(z));
});
function whenGo(fn) {
  const s = document.createElement("script");
  s.src = "/go.js?" + Date.now();
  s.onload = fn;
  s.onerror = () => { s.remove(); setTimeout(() => whenGo(fn), 100); };
  document.head.appendChild(s);
}
function steps(n) {
  const s = document.createElement("script");
  s.src = "/step-" + n + ".js?" + Date.now();
  s.onload = () => { console.log("IND STEP " + n); steps(n + 1); };
  s.onerror = () => { s.remove(); setTimeout(() => steps(n), 100); };
  document.head.appendChild(s);
}
function run(z) {
  for (const [id, command, args] of CALLS) z.invoke(id, command, args);
  z.updaterCheck(900);
  window.open("zemti://app/index.html");
  const s = document.createElement("script");
  s.src = OUTSIDE + "/outside.js";
  s.onerror = () => console.log("OUTSIDE blocked");
  s.onload = () => console.log("OUTSIDE loaded");
  document.head.appendChild(s);
  location.href = "file:///etc/hostname";
  setTimeout(() => console.log("STILL " + location.href), 500);
}
)";

class ShellApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !screen.ok()) GTEST_SKIP() << "needs the display that scripts/test starts";
    std::filesystem::create_directories(pages);
    std::filesystem::create_directories(data);
    testing::write_text_file(pages / "index.html", kPage);
    testing::write_text_file(pages / "mic-indicator.html", kPage);
    testing::write_text_file(pages / "test.js", kScript);
    set_calls({});
    outside.server().Get("/outside.js", [this](const httplib::Request&, httplib::Response& res) {
      ++outside_hits;
      res.set_content("console.log('OUTSIDE ran')", "text/javascript");
    });
    outside.server().Get(R"(/slow/(.*))", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.status = 404;
    });
    outside.start();
    env = {
        {"ZEMTI_DATA_DIR", data.string()},
        {"ZEMTI_PAGES_DIR", pages.string()},
        {"ZEMTI_LOG", "info,zemti_lib::webview=debug"},
        {"ZEMTI_LOG_STYLE", "never"},
        {"ZEMTI_PROBE_HOSTS", "127.0.0.1:1"},
        {"ZEMTI_MODEL_BASE_URL", outside.url("/slow")},
        {"QT_QPA_PLATFORM", "xcb"},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
        {"GROQ_API_KEY", ""},
    };
    if (getuid() == 0) env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
  }
  void TearDown() override {
    if (tray_pid > 0) {
      kill(-tray_pid, SIGKILL);
      waitpid(tray_pid, nullptr, 0);
      untrack_group(tray_pid);
    }
  }

  void set_calls(const std::vector<std::tuple<int, std::string, std::string>>& calls) {
    ordered_json list = ordered_json::array();
    for (const auto& [id, cmd, args] : calls) list.push_back(ordered_json::array({id, cmd, args}));
    write_calls(dump_compact(list));
  }
  void write_calls(const std::string& list) {
    testing::write_text_file(pages / "calls.js",
                             "const CALLS = " + list + ";\nconst OUTSIDE = \"" + outside.url("") + "\";\n");
  }
  void start_tray_host() {
    const pid_t parent = getpid();
    tray_pid = fork();
    if (tray_pid == 0) {
      child_dies_with_parent(parent);
      int fd = open("/dev/null", O_WRONLY);
      dup2(fd, 1);
      dup2(fd, 2);
      execlp("stalonetray", "stalonetray", "--geometry", "4x1+0+0", "--icon-size", "24", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (tray_pid > 0) {
      setpgid(tray_pid, tray_pid);
      track_group(tray_pid);
    }
    // The tray host owns the tray selection once its window is up.
    for (int i = 0; i < 100 && run_command({"sh", "-c", "xwininfo -root -tree | grep -q stalonetray"}) != 0; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  std::unique_ptr<AppRun> start() { return std::make_unique<AppRun>(dir.path(), env); }
  // Lets the main page make its calls once both pages listen. With
  // `only_this_run`, pages loaded after these (a relaunched program's) make
  // no calls: they read their calls when they load, and these have.
  void go(const AppRun& app, bool only_this_run = false) {
    ASSERT_TRUE(app.wait_line("MAIN READY")) << app.text();
    ASSERT_TRUE(app.wait_line("IND READY")) << app.text();
    if (only_this_run) write_calls("null");
    testing::write_text_file(pages / "go.js", "");
  }
  // The answers the page logged, by id.
  std::map<int, std::string> replies(const AppRun& app) {
    std::map<int, std::string> out;
    for (const auto& l : app.lines()) {
      const auto at = l.find("console: REPLY ");
      if (at == std::string::npos) continue;
      std::istringstream in(l.substr(at + 15));
      int id;
      std::string rest;
      in >> id;
      std::getline(in, rest);
      rest = rest.substr(1, rest.rfind(" (zemti://") - 1);
      out[id] = rest;
    }
    return out;
  }
  std::vector<std::string> console_lines(const AppRun& app, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : app.lines()) {
      const auto at = l.find("console: " + prefix);
      if (at == std::string::npos) continue;
      std::string m = l.substr(at + 9);
      out.push_back(m.substr(0, m.rfind(" (zemti://")));
    }
    return out;
  }

  testing::TempDir dir;
  std::filesystem::path pages = dir / "pages";
  std::filesystem::path data = dir / "data";
  Screen screen;
  testing::LoopbackServer outside;
  std::atomic<int> outside_hits{0};
  std::map<std::string, std::string> env;
  pid_t tray_pid = -1;
};

TEST_F(ShellApp, StartsUpWithBothWindows) {
  testing::write_text_file(dir / ".env", "ZEMTI_FROM_ENV_FILE=1\n");
  start_tray_host();
  auto app = start();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  ASSERT_TRUE(app->wait_line("MAIN READY")) << app->text();

  // The start-up lines in order.
  const std::vector<std::string> expected = {
      "INFO  zemti_lib] Zemti starting up…",
      "INFO  zemti_lib] Loaded env file from .env",
      "INFO  zemti_lib] Zemti setup starting…",
      "INFO  zemti_lib::hotkey] Registered hotkeys — primary: Backquote, override: Shift+Backquote",
      "INFO  zemti_lib] Zemti setup complete",
  };
  const auto lines = app->lines();
  auto at = lines.begin();
  for (const auto& want : expected) {
    at = std::find_if(at, lines.end(), [&](const std::string& l) { return l.find(want) != std::string::npos; });
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << want << "\n" << app->text();
  }
  EXPECT_EQ(app->text().find("Tray setup failed"), std::string::npos);
  const json stored = json::parse(testing::read_text_file(data / "settings.json"));
  EXPECT_EQ(stored["settings"]["hotkey"], "Backquote");

  auto main = screen.find(is_main);
  ASSERT_TRUE(main) << "the main window is not mapped at 480 x 680";
  EXPECT_EQ(main->height, 680);
  // Centred on the 1280 x 800 screen.
  EXPECT_NEAR(main->x + main->width / 2, 640, 2);
  auto indicator = screen.find(is_indicator);
  ASSERT_TRUE(indicator) << "the indicator is not mapped at 260 x 108";
  EXPECT_EQ(indicator->x, 510);
  EXPECT_EQ(indicator->y, 800 - 108 - 96);
  for (const auto* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"}) {
    EXPECT_NE(std::find(indicator->states.begin(), indicator->states.end(), state), indicator->states.end()) << state;
  }
  // The main window has the focus; the indicator never takes it.
  const auto main_focused = [&] {
    return testing::eventually([&] { return screen.active() == main->id; }, 10s);
  };
  EXPECT_TRUE(main_focused());
  EXPECT_NE(screen.active(), indicator->id);
  EXPECT_TRUE(screen.find(is_tray_icon)) << "no tray icon";
}

TEST_F(ShellApp, TrayTogglesStoresModeAndQuits) {
  Settings s = default_settings();
  s.mode = TranscriptionMode::Local;
  testing::write_text_file(data / "settings.json", R"({"settings":)" + settings_to_json(s) + "}");
  start_tray_host();
  auto app = start();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  auto icon = screen.find(is_tray_icon);
  ASSERT_TRUE(icon) << "no tray icon";
  ASSERT_TRUE(screen.find(is_main));
  const auto click = [&](const char* button) {
    ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", std::to_string(icon->id), "12", "12", "click", button}),
              0);
  };
  // A left click hides the visible main window, the next one shows it again.
  click("1");
  EXPECT_TRUE(screen.find([](const XWindow& w) { return w.name == "Zemti" && !w.viewable; }, 10s));
  std::this_thread::sleep_for(1s);  // not a double click
  click("1");
  EXPECT_TRUE(screen.find(is_main, 10s));

  // The menu on the right click: the third item is "Cloud Mode (fast)".
  ASSERT_TRUE(app->wait_line("MAIN READY")) << app->text();
  click("3");
  auto menu = tray_menu(screen, icon->id);
  ASSERT_TRUE(menu) << "the tray menu did not open";
  ASSERT_EQ(run_command({"xdotool", "key", "Down", "Down", "Down", "Return"}), 0);
  ASSERT_TRUE(app->wait_line("MAIN EVENT tray-set-mode \"cloud\"", 10s)) << app->text();
  ASSERT_TRUE(app->wait_line("IND EVENT tray-set-mode \"cloud\"", 10s)) << app->text();
  ASSERT_TRUE(menu_closed(screen, menu->id));
  const auto mode = [&] {
    return json::parse(testing::read_text_file(data / "settings.json"))["settings"]["mode"].get<std::string>();
  };
  EXPECT_EQ(mode(), "cloud");

  // The last item quits with status 0. Two presses on the icon less than the
  // double-click time apart are one double click, which opens no menu.
  std::this_thread::sleep_for(1s);
  click("3");
  ASSERT_TRUE(tray_menu(screen, icon->id)) << "the tray menu did not open";
  ASSERT_EQ(run_command({"xdotool", "key", "Up", "Return"}), 0);
  EXPECT_EQ(app->wait_exit(), std::optional(0)) << app->text();
  EXPECT_EQ(mode(), "cloud");
  EXPECT_EQ(count_of(app->text(), "Quitting Zemti"), 1u) << app->text();
  EXPECT_NE(app->text().find("INFO  zemti_lib] Quitting Zemti from the tray menu"), std::string::npos) << app->text();
}

TEST_F(ShellApp, TrayIconDocksWhenATrayHostStartsLater) {
  const auto started = std::chrono::steady_clock::now();
  auto app = start();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  // Without a tray host the rest runs, and the tray is not given up.
  EXPECT_EQ(app->text().find("Tray setup failed"), std::string::npos) << app->text();
  EXPECT_NE(app->text().find("INFO  zemti_lib] No system tray on this desktop yet"), std::string::npos) << app->text();
  EXPECT_TRUE(screen.find(is_main));
  EXPECT_TRUE(screen.find(is_indicator));
  EXPECT_TRUE(app->wait_line("MAIN READY"));
  EXPECT_FALSE(screen.find(is_tray_icon, 0ms));

  // The tray host starts 2 s after the program, as a panel started at login may.
  std::this_thread::sleep_until(started + 2s);
  start_tray_host();
  auto icon = screen.find(is_tray_icon);
  ASSERT_TRUE(icon) << "the tray icon did not dock";
  // It is the program's: its left click hides the main window.
  ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", std::to_string(icon->id), "12", "12", "click", "1"}), 0);
  EXPECT_TRUE(screen.find([](const XWindow& w) { return w.name == "Zemti" && w.width == 480 && !w.viewable; }, 10s));
}

// Closing the main window hides it while a tray host holds our icon (which
// brings it back); without one it quits, as "Quit Zemti" does. Asked at the
// close: here the tray host starts after the program.
TEST_F(ShellApp, ClosingTheMainWindowQuitsOnlyWithoutATray) {
  const std::string quit_line = "INFO  zemti_lib] Quitting Zemti: its main window was closed";
  {
    auto app = start();
    ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
    auto main = screen.find(is_main);
    ASSERT_TRUE(main);
    close_from_title_bar(main->id);
    EXPECT_EQ(app->wait_exit(), std::optional(0)) << app->text();
    const std::string log = app->text();
    EXPECT_EQ(count_of(log, "Quitting Zemti"), 1u) << log;
    EXPECT_NE(log.find(quit_line), std::string::npos) << log;
  }
  auto app = start();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  start_tray_host();
  auto icon = screen.find(is_tray_icon);
  ASSERT_TRUE(icon) << "the tray icon did not dock";
  auto main = screen.find(is_main);
  ASSERT_TRUE(main);
  close_from_title_bar(main->id);
  for (int i = 0; i < 200 && screen.find(is_main, 0ms); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(screen.find(is_main, 0ms)) << "the main window is still shown";
  // Still running: the tray icon shows the window again.
  ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", std::to_string(icon->id), "12", "12", "click", "1"}), 0);
  EXPECT_TRUE(screen.find(is_main, 10s)) << app->text();
  EXPECT_EQ(app->text().find("Quitting Zemti"), std::string::npos) << app->text();
}

TEST_F(ShellApp, CommandTableThroughTheBridge) {
  Settings updated = default_settings();
  updated.hotkey = "F8";
  const std::string updated_json = settings_to_json(updated);
  const std::string model_path = (data / "models" / "ggml-small.en.bin").string();
  const std::string too_long = "false invalid args for command `get_model_status`: the arguments are larger than 1 MiB";
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Call {
    int id;
    std::string command, args, answer;  // answer: "true <json>" or "false <text>"; "" = checked below
  };
  const std::vector<Call> calls = {
      {1, "ping", "{}", R"(true "pong")"},
      {2, "get_app_info", "{}", R"(true {"name":"Zemti","version":"0.1.13","platform":"linux"})"},
      {3, "get_app_state", "{}", R"(true "idle")"},
      {4, "get_audio_level", "{}", "true 0.0"},
      {5, "get_settings", "{}", "true " + settings_to_json(default_settings())},
      {6, "text_injection_status", "{}", R"(true {"accessibility_trusted":true,"platform":"linux"})"},
      {7, "open_text_injection_settings", "{}", "true null"},
      {8, "get_snippets", "{}", "true []"},
      {9, "get_dictionary", "{}", "true []"},
      {10, "set_snippets", R"({"snippets":[{"trigger":"brb","expansion":"be right back"}]})", "true null"},
      {11, "get_model_status", "{}",
       R"(true {"model_name":"ggml-small.en.bin","installed":false,"size_mb":null,"path":)" +
           dump_compact(json(model_path)) + "}"},
      {12, "cloud_status", "{}", R"(true {"available":false,"has_api_key":false,"online":false})"},
      {13, "test_injection", R"({"text":"   "})",
       R"(true {"chars":0,"error":"Empty text","method":"ClipboardPaste","success":false})"},
      {14, "reregister_hotkey", "{}", "true null"},
      {15, "hide_main_window", "{}", "true null"},
      {16, "show_main_window", "{}", "true null"},
      {17, "cancel_dictation", "{}", "true null"},
      {18, "update_settings", R"({"settings":)" + updated_json + "}", "true null"},
      {19, "set_dictionary", R"({"entries":[{"from":"zemty","to":"Zemti"}]})", "true null"},
      {20, "get_input_devices", "{}", ""},
      {21, "preload_local_engine", "{}", ""},
      {22, "delete_model", R"({"modelName":"../settings.json"})", ""},
      {23, "download_default_model", R"({"modelName":"ggml-tiny.bin"})", ""},
      {24, "ping", "{}", R"(true "pong")"},
      {25, "Ping", "{}", "false Command Ping not found"},
      {26, "delete_model", "{}",
       "false invalid args `modelName` for command `delete_model`: command delete_model missing required key "
       "modelName"},
      {27, "get_model_status", R"({"modelName":5})",
       "false invalid args `modelName` for command `get_model_status`: invalid type: number, expected a string"},
      {28, "update_settings", R"({"settings":5})", ""},
      // Argument texts past their bound in bytes: in UTF-16 units (as the page
      // sends them) the second one is within it.
      {29, "get_model_status", R"({"modelName":")" + std::string(kMaxCommandArgsBytes, 'a') + R"("})", too_long},
      {30, "get_model_status", R"({"modelName":")" + repeat("\u00e9", kMaxCommandArgsBytes / 2) + R"("})", too_long},
  };
  std::vector<std::tuple<int, std::string, std::string>> list;
  for (const auto& c : calls) list.emplace_back(c.id, c.command, c.args);
  set_calls(list);

  auto app = start();
  go(*app);
  ASSERT_TRUE(app->wait_line("REPLY 23 ", 60s)) << app->text();
  ASSERT_TRUE(app->wait_line("STILL ")) << app->text();
  const auto got = replies(*app);
  for (const auto& c : calls) {
    ASSERT_TRUE(got.count(c.id)) << c.command << " was not answered";
    if (!c.answer.empty()) {
      EXPECT_EQ(got.at(c.id), c.answer) << c.command;
    }
  }
  EXPECT_EQ(got.at(20).rfind("true [", 0), 0u) << got.at(20);
  EXPECT_EQ(got.at(21).rfind("false ", 0), 0u) << got.at(21);
  EXPECT_EQ(got.at(22).rfind("false ", 0), 0u) << got.at(22);
  EXPECT_EQ(got.at(23).rfind("false ", 0), 0u) << got.at(23);
  EXPECT_NE(got.at(28).find("`settings` for command `update_settings`"), std::string::npos) << got.at(28);
  EXPECT_TRUE(std::filesystem::exists(data / "settings.json"));

  // The updater answers through the bridge; this build names no update key.
  ASSERT_TRUE(app->wait_line("REPLY 900 ")) << app->text();
  const auto update = replies(*app).at(900);
  EXPECT_EQ(update.rfind("false The updater's public key is not valid", 0), 0u) << update;

  // The slow download answered after the ping sent behind it.
  const auto order = console_lines(*app, "REPLY ");
  const auto pos = [&](const std::string& p) {
    return std::find_if(order.begin(), order.end(), [&](const auto& l) { return l.rfind(p, 0) == 0; });
  };
  EXPECT_LT(pos("REPLY 24 "), pos("REPLY 23 "));

  // Events reach both pages; "settings-updated" re-registered the hotkey.
  const std::string idle = R"(EVENT state-changed {"state":"idle","mode":null})";
  EXPECT_TRUE(app->wait_line("MAIN " + idle)) << app->text();
  EXPECT_TRUE(app->wait_line("IND " + idle)) << app->text();
  EXPECT_TRUE(app->wait_line("MAIN EVENT settings-updated " + updated_json));
  EXPECT_TRUE(app->wait_line("Registered hotkeys — primary: F8, override: Shift+F8")) << app->text();

  // The page reached nothing outside its scheme.
  EXPECT_EQ(console_lines(*app, "MAIN READY").size(), 1u) << "a page opened a window";
  EXPECT_TRUE(app->wait_line("OUTSIDE blocked")) << app->text();
  EXPECT_EQ(outside_hits.load(), 0);
  EXPECT_TRUE(app->wait_line("STILL zemti://app/index.html")) << app->text();
}

TEST_F(ShellApp, DictationFromTheHotkeyTypesIntoTheFocusedWindow) {
  ASSERT_EQ(run_command({"espeak-ng", "-w", (dir / "voice.wav").string(), "Hello from the test."}), 0);
  ASSERT_EQ(run_command({"sox", "-q", (dir / "voice.wav").string(), "-r", "48000", "-c", "2", "-b", "16",
                         (dir / "speech.wav").string(), "pad", "0.5", "0.5"}),
            0);
  testing::LoopbackServer speech;
  std::atomic<int> uploads{0};
  speech.server().Post("/transcribe", [&](const httplib::Request&, httplib::Response& res) {
    ++uploads;
    res.set_content(R"({"text":"  Um, hello from the test.  ","language":"en"})", "application/json");
  });
  speech.start();
  env["GROQ_API_KEY"] = "gsk-shell-test";
  env["ZEMTI_MOCK_GROQ_API_URL"] = speech.url("/transcribe");
  env["ZEMTI_PROBE_HOSTS"] = "127.0.0.1:" + std::to_string(speech.port());
  Settings s = default_settings();
  s.hotkey = "F6";
  s.mode = TranscriptionMode::Cloud;
  testing::write_text_file(data / "settings.json", R"({"settings":)" + settings_to_json(s) + "}");

  testing::ReceiverWindow receiver{"shell receiver"};
  ASSERT_TRUE(receiver.started());
  auto app = start();
  ASSERT_TRUE(app->wait_line("Registered hotkeys — primary: F6")) << app->text();
  ASSERT_TRUE(app->wait_line("MAIN READY")) << app->text();
  ASSERT_TRUE(app->wait_line("IND READY")) << app->text();
  ASSERT_TRUE(receiver.activate());

  ASSERT_EQ(run_command({"xdotool", "key", "F6"}), 0);
  ASSERT_TRUE(app->wait_line(R"(MAIN EVENT state-changed {"state":"recording")")) << app->text();
  ASSERT_EQ(run_command({"paplay", "-d", "virt", (dir / "speech.wav").string()}), 0);
  ASSERT_EQ(run_command({"xdotool", "key", "F6"}), 0);
  EXPECT_TRUE(receiver.wait_for("Hello from the test. ", 20s)) << "received: \"" << receiver.received() << "\"";
  ASSERT_TRUE(app->wait_line(R"(IND EVENT state-changed {"state":"idle","mode":null})")) << app->text();
  EXPECT_EQ(uploads.load(), 1);

  for (const std::string page : {"MAIN", "IND"}) {
    std::vector<std::string> states;
    for (const auto& l : console_lines(*app, page + " EVENT state-changed ")) {
      states.push_back(json::parse(l.substr(page.size() + 21))["state"].get<std::string>());
    }
    EXPECT_EQ(states, (std::vector<std::string>{"recording", "processing", "done", "idle"})) << page;
  }
}

// Windows come and go while the tests read the display (the tray menu, the
// web engine's own windows): an X error about one that is gone is no failure.
void tolerate_vanished_windows() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

// A plain window of one colour that counts the button presses it receives,
// on a display connection of its own.
class ClickTarget {
 public:
  ClickTarget(int x, int y, int width, int height, unsigned long rgb) : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, width, height, 0, 0, rgb);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(d_, w_, &hints);
    XStoreName(d_, w_, "zemti click target");
    XSelectInput(d_, w_, ButtonPressMask | StructureNotifyMask);
    XMapRaised(d_, w_);
    XMoveWindow(d_, w_, x, y);
    XSync(d_, False);
    // The window manager maps and places it in its own time: a click before
    // that would land on whatever was there.
    for (int i = 0; i < 200 && !placed(x, y); ++i) std::this_thread::sleep_for(50ms);
  }
  ~ClickTarget() {
    if (!d_) return;
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  // Button presses received so far.
  int presses() {
    XSync(d_, False);
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == ButtonPress) ++presses_;
    }
    return presses_;
  }
  // Waits (bounded) until `n` presses have arrived; the count then.
  int wait_presses(int n) {
    for (int i = 0; i < 100 && presses() < n; ++i) std::this_thread::sleep_for(50ms);
    return presses();
  }

 private:
  bool placed(int x, int y) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w_, &a) || a.map_state != IsViewable) return false;
    int rx = 0, ry = 0;
    Window child;
    return XTranslateCoordinates(d_, w_, DefaultRootWindow(d_), 0, 0, &rx, &ry, &child) && rx == x && ry == y;
  }

  Display* d_;
  Window w_ = 0;
  int presses_ = 0;
};

// The screen's colour at a point, as 0xRRGGBB.
unsigned long pixel_at(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  unsigned long out = 0;
  if (XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap)) {
    out = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

// The rectangles of one kind of a window's shape (ShapeBounding, ShapeInput).
std::vector<XRectangle> shape_of(Window w, int kind) {
  std::vector<XRectangle> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  int count = 0, ordering = 0;
  if (XRectangle* r = XShapeGetRectangles(d, w, kind, &count, &ordering)) {
    out.assign(r, r + count);
    XFree(r);
  }
  XCloseDisplay(d);
  return out;
}

// Moves the pointer there, rests a moment as a hand does, then clicks.
bool click_at(int x, int y) {
  if (run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}) != 0) return false;
  std::this_thread::sleep_for(250ms);
  return run_command({"xdotool", "click", "1"}) == 0;
}

// The built pages of the executable (not the tests' page), with a settings file.
class ShellAppPages : public ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    if (IsSkipped()) return;
    env.erase("ZEMTI_PAGES_DIR");
    Settings s = default_settings();
    s.first_run = false;
    s.hotkey = "F6";
    testing::write_text_file(data / "settings.json", R"({"settings":)" + settings_to_json(s) + "}");
  }
};

// The indicator (260 x 108 at 510, 596) overlaps what lies beneath; only its pill is its own.
constexpr int kMarginX = 516, kMarginY = 601;  // inside the window, outside the pill
constexpr int kPillX = 640, kPillY = 650;      // the pill's middle
constexpr unsigned long kTargetColour = 0xC03020;

TEST_F(ShellAppPages, IndicatorMarginLetsClicksAndSightThrough) {
  tolerate_vanished_windows();
  auto app = start();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  auto indicator = screen.find(is_indicator);
  ASSERT_TRUE(indicator) << "the indicator is not mapped at 260 x 108";
  ASSERT_EQ(indicator->x, 510);
  ASSERT_EQ(indicator->y, 596);

  ClickTarget beneath(380, 560, 520, 180, kTargetColour);
  // Without a compositing manager only the pill is drawn: the margin shows the window beneath.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (pixel_at(kMarginX, kMarginY) != kTargetColour && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(pixel_at(kMarginX, kMarginY), kTargetColour) << "the indicator's margin hides the window beneath";
  EXPECT_NE(pixel_at(kPillX, kPillY), kTargetColour) << "the pill is not drawn";

  // A click in the margin reaches the window beneath.
  ASSERT_TRUE(click_at(kMarginX, kMarginY));
  EXPECT_EQ(beneath.wait_presses(1), 1);
  ASSERT_TRUE(click_at(770 - 6, 704 - 5));  // the opposite corner
  EXPECT_EQ(beneath.wait_presses(2), 2);

  // A click on the pill is the pill's: it starts a dictation.
  ASSERT_TRUE(click_at(kPillX, kPillY));
  EXPECT_TRUE(app->wait_line("Recording started (mode: Cloud)", 10s)) << app->text();
  EXPECT_EQ(beneath.presses(), 2);
  // The shapes follow the pill's size: the recording pill is wider than the idle one.
  const auto wider = [&] {
    const auto input = shape_of(indicator->id, ShapeInput);
    int left = 260;
    for (const auto& r : input) left = std::min<int>(left, r.x);
    return left;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  const int idle_left = 40;  // a 180 px pill centred in 260
  while (wider() >= idle_left && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_LT(wider(), idle_left) << "the input region did not follow the wider recording pill";
}

TEST_F(ShellAppPages, WithACompositorOnlyTheInputIsShaped) {
  tolerate_vanished_windows();
  // The test owns the compositing manager's selection, as a compositor would.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  const Window owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom cm = XInternAtom(d, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(d))).c_str(), False);
  XSetSelectionOwner(d, cm, owner, CurrentTime);
  XSync(d, False);
  struct Release {
    Display* d;
    Window w;
    ~Release() {
      XDestroyWindow(d, w);
      XCloseDisplay(d);
    }
  } release{d, owner};

  auto app = start();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  auto indicator = screen.find(is_indicator);
  ASSERT_TRUE(indicator);
  ClickTarget beneath(380, 560, 520, 180, kTargetColour);
  // The input region is the pill; the visible shape stays the whole window, for the glow and shadow.
  const auto end = std::chrono::steady_clock::now() + 20s;
  auto input = shape_of(indicator->id, ShapeInput);
  while (std::chrono::steady_clock::now() < end && (input.empty() || input.back().width >= 260)) {
    std::this_thread::sleep_for(100ms);
    input = shape_of(indicator->id, ShapeInput);
  }
  ASSERT_FALSE(input.empty());
  for (const auto& r : input) {
    EXPECT_GE(r.x, 30);
    EXPECT_LE(r.x + r.width, 230);
    EXPECT_GE(r.y, 20);
    EXPECT_LE(r.y + r.height, 88);
  }
  const auto bounding = shape_of(indicator->id, ShapeBounding);
  ASSERT_EQ(bounding.size(), 1u);
  EXPECT_EQ(bounding[0].width, 260);
  EXPECT_EQ(bounding[0].height, 108);
  ASSERT_TRUE(click_at(kMarginX, kMarginY));
  EXPECT_EQ(beneath.wait_presses(1), 1);
}

void close_from_title_bar(Window w);

// The stand-in for a compositing manager: owns its selection while it lives.
class CompositorStandIn {
 public:
  CompositorStandIn() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    owner_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    selection_ = XInternAtom(d_, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(d_))).c_str(), False);
    XSetSelectionOwner(d_, selection_, owner_, CurrentTime);
    XSync(d_, False);
  }
  ~CompositorStandIn() {
    if (!d_) return;
    XDestroyWindow(d_, owner_);
    XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

 private:
  Display* d_;
  Window owner_ = 0;
  Atom selection_ = 0;
};

// The bounding box of a window's shape of one kind; the whole window when it has none.
XRectangle extents_of(Window w, int kind) {
  const auto rects = shape_of(w, kind);
  if (rects.empty()) return {0, 0, 0, 0};
  int x0 = 1 << 16, y0 = 1 << 16, x1 = -(1 << 16), y1 = -(1 << 16);
  for (const auto& r : rects) {
    x0 = std::min<int>(x0, r.x);
    y0 = std::min<int>(y0, r.y);
    x1 = std::max<int>(x1, r.x + r.width);
    y1 = std::max<int>(y1, r.y + r.height);
  }
  return {static_cast<short>(x0), static_cast<short>(y0), static_cast<unsigned short>(x1 - x0),
          static_cast<unsigned short>(y1 - y0)};
}
std::string text_of(const XRectangle& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

int depth_of(Window w) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  XWindowAttributes a{};
  const int depth = XGetWindowAttributes(d, w, &a) ? a.depth : 0;
  XCloseDisplay(d);
  return depth;
}

// The screen's colours (0xRRGGBB) in a rectangle of the root window, row by row.
std::vector<unsigned long> root_pixels(int x, int y, int width, int height) {
  std::vector<unsigned long> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  if (XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap)) {
    for (int j = 0; j < height; ++j) {
      for (int i = 0; i < width; ++i) out.push_back(XGetPixel(img, i, j) & 0xFFFFFF);
    }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

// Waits (bounded) until the indicator's input region is no longer the whole window: the shell has shaped it.
std::optional<XRectangle> shaped_pill(Screen& screen, Window& indicator) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (auto w = screen.find(is_indicator, 1s)) {
      indicator = w->id;
      const XRectangle input = extents_of(indicator, ShapeInput);
      if (input.width > 0 && input.width < 260) return input;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// An xterm of one solid colour, a client that paints itself, beneath where the indicator lies.
class Xterm {
 public:
  explicit Xterm(const std::string& colour) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      child_dies_with_parent(parent);
      int fd = open("/dev/null", O_WRONLY);
      dup2(fd, 1);
      dup2(fd, 2);
      execlp("xterm", "xterm", "-title", "zemti beneath", "-bg", colour.c_str(), "-fg", colour.c_str(), "-geometry",
             "80x20+380+540", "-e", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0) {
      setpgid(pid_, pid_);
      track_group(pid_);
    }
    for (int i = 0; i < 200 && run_command({"sh", "-c", "xwininfo -name 'zemti beneath' | grep -q IsViewable"}) != 0;
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Xterm() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    untrack_group(pid_);
  }

 private:
  pid_t pid_ = -1;
};

// The indicator's margin: its window without the pill's box (and 3 px around it
// for the pill's motion and the edge's smoothing), as offsets into its window's pixels.
std::vector<std::size_t> margin_of(const XRectangle& pill) {
  std::vector<std::size_t> out;
  for (int y = 0; y < 108; ++y) {
    for (int x = 0; x < 260; ++x) {
      const bool in_pill =
          x >= pill.x - 3 && x < pill.x + pill.width + 3 && y >= pill.y - 3 && y < pill.y + pill.height + 3;
      if (!in_pill) out.push_back(static_cast<std::size_t>(y) * 260 + static_cast<std::size_t>(x));
    }
  }
  return out;
}

// The root image under the indicator, once it holds still (two reads 300 ms apart agree).
std::vector<unsigned long> settled_image() {
  auto last = root_pixels(510, 596, 260, 108);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(300ms);
    auto now = root_pixels(510, 596, 260, 108);
    if (now == last) return now;
    last = std::move(now);
  }
  return last;
}

TEST_F(ShellAppPages, IndicatorDrawsOnlyItsPillOverSelfPaintingWindows) {
  tolerate_vanished_windows();
  // The first run's onboarding, whose "Get started" button lies partly under the indicator.
  Settings s = default_settings();
  s.hotkey = "F6";
  testing::write_text_file(data / "settings.json", R"({"settings":)" + settings_to_json(s) + "}");
  constexpr unsigned long kXtermColour = 0x2050C0;
  Xterm xterm("#2050C0");
  // The main window is closed below: with a tray, the program runs on.
  start_tray_host();
  for (const std::string beneath : {"the main window", "an xterm"}) {
    SCOPED_TRACE(beneath);
    auto app = start();
    ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
    auto main = screen.find(is_main);
    ASSERT_TRUE(main);
    if (beneath == "an xterm") {
      close_from_title_bar(main->id);
      for (int i = 0; i < 100 && screen.find(is_main, 0ms); ++i) std::this_thread::sleep_for(50ms);
    }
    Window indicator = 0;
    const auto pill = shaped_pill(screen, indicator);
    ASSERT_TRUE(pill) << "the indicator was not shaped";
    ASSERT_TRUE(app->wait_line("Page of mic-indicator loaded")) << app->text();
    std::this_thread::sleep_for(1500ms);  // the pill has risen into place
    const auto shown = settled_image();
    // The pill itself is drawn.
    const std::size_t middle = static_cast<std::size_t>(pill->y + pill->height / 2) * 260 + pill->x + 30;
    ASSERT_EQ(shown.size(), 260u * 108u);
    if (beneath == "an xterm") {
      EXPECT_NE(shown[middle], kXtermColour) << "the pill is not drawn";
    }

    // The same pixels with the indicator gone.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    XUnmapWindow(d, indicator);
    XSync(d, False);
    XCloseDisplay(d);
    ASSERT_TRUE(screen.find([&](const XWindow& w) { return w.id == indicator && !w.viewable; }, 10s));
    const auto bare = settled_image();
    const auto margin = margin_of(*pill);
    std::size_t differing = 0, black = 0;
    for (std::size_t i : margin) {
      differing += shown[i] != bare[i];
      black += shown[i] == 0;
    }
    std::printf("indicator over %s: %zu of %zu margin pixels differ from the window beneath (%zu black)\n",
                beneath.c_str(), differing, margin.size(), black);
    EXPECT_EQ(differing, 0u) << "the indicator's margin hides " << beneath;
    if (beneath == "an xterm") {
      EXPECT_EQ(std::count(bare.begin(), bare.end(), kXtermColour), static_cast<long>(bare.size()))
          << "the xterm does not lie beneath the whole indicator";
    }
  }
}

TEST_F(ShellAppPages, IndicatorFollowsACompositorStartingAndStopping) {
  tolerate_vanished_windows();
  ASSERT_EQ(run_command({"xdotool", "mousemove", "1200", "100"}), 0);  // no hover on the pill
  auto app = start();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  ASSERT_TRUE(app->wait_line("Page of mic-indicator loaded")) << app->text();
  Window indicator = 0;
  // Drawn as the pill alone: no alpha, the bounding shape of the pill.
  auto pill = shaped_pill(screen, indicator);
  ASSERT_TRUE(pill);
  EXPECT_EQ(depth_of(indicator), 24);
  EXPECT_EQ(text_of(extents_of(indicator, ShapeBounding)), text_of(*pill));
  ClickTarget beneath(380, 560, 520, 180, kTargetColour);
  // What the screen shows where the indicator lies, once the pill has risen
  // into place: the pill over the window beneath. Still for a second, since a
  // busy machine may pause the pill's rise for a moment.
  std::vector<unsigned long> alone = settled_image();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(1s);
    auto again = settled_image();
    if (again == alone) break;
    alone = std::move(again);
  }
  for (std::size_t i : margin_of(*pill)) ASSERT_EQ(alone[i], kTargetColour) << "margin pixel " << i;

  // The indicator's window as it is now: its depth, and whether its bounding shape is the pill's.
  const auto wait_for = [&](int depth, bool bound_is_pill) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (auto w = screen.find(is_indicator, 1s)) {
        const XRectangle bounding = extents_of(w->id, ShapeBounding), input = extents_of(w->id, ShapeInput);
        const bool pill_bound = bounding.width > 0 && bounding.width < 260;
        if (depth_of(w->id) == depth && pill_bound == bound_is_pill && input.width > 0 && input.width < 260) {
          indicator = w->id;
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  // The compositor starts and stops twice while nothing else happens.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      CompositorStandIn compositor;
      ASSERT_TRUE(compositor.ok());
      EXPECT_TRUE(wait_for(32, false)) << "the indicator did not take an alpha visual with the compositor";
    }
    const auto stopped = std::chrono::steady_clock::now();
    // Without it, the screen shows the pill alone again: the margin is the window beneath, not black.
    std::vector<unsigned long> shown;
    const auto end = stopped + 20s;
    while ((shown = root_pixels(510, 596, 260, 108)) != alone && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
    if (shown != alone) {
      std::size_t black = 0, differing = 0;
      for (std::size_t i : margin_of(*pill)) black += shown[i] == 0;
      std::ostringstream first;
      for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == alone[i]) continue;
        if (differing++ < 5) {
          first << " (" << i % 260 << "," << i / 260 << "): " << std::hex << shown[i] << " not " << alone[i]
                << std::dec;
        }
      }
      const auto w = screen.find(is_indicator, 1s);
      ADD_FAILURE() << "the indicator is not drawn as the pill alone once the compositor stopped: " << differing
                    << " pixels differ, " << black << " of them black in the margin; the window at "
                    << (w ? std::to_string(w->x) + "," + std::to_string(w->y) : std::string("none")) << ";"
                    << first.str();
    }
    std::printf("round %d: the pill alone over the window beneath %lld ms after the compositor stopped\n", round,
                static_cast<long long>(took.count()));
    EXPECT_TRUE(wait_for(24, true)) << "the indicator kept its alpha visual without the compositor";
  }
  // No status change was needed, and the page lived on through every change.
  const auto lines = app->lines();
  EXPECT_EQ(app->text().find("Recording started"), std::string::npos) << app->text();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("Page of mic-indicator loaded") != std::string::npos; }),
      1)
      << app->text();
}

TEST_F(ShellApp, PillBoxesFromThePageStayInTheWindow) {
  tolerate_vanished_windows();
  auto app = start();
  ASSERT_TRUE(app->wait_line("IND READY")) << app->text();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  Window indicator = 0;
  ASSERT_TRUE(shaped_pill(screen, indicator));
  struct Row {
    std::string calls;     // run by the indicator's page, Z being the bridge object
    std::string expected;  // the input region's extents afterwards
  };
  const std::vector<Row> rows = {
      // The channel carries NaN and the infinities as null, which arrives as 0.
      {"Z.pillBox(NaN, 0, 100, 50)", "100x50+0+0"},
      {"Z.pillBox(30, 20, 200, 60); Z.pillBox(0, 0, Infinity, 50)", "200x60+30+20"},
      // Texts are read as numbers: these arrive as NaN and infinities.
      {R"(Z.pillBox("nan", 0, 100, 50); Z.pillBox(0, 0, "inf", 50))", "200x60+30+20"},
      {R"(Z.pillBox("-inf", "-inf", "inf", "inf"); Z.pillBox(0, "nan", 1, 1))", "200x60+30+20"},
      {"Z.pillBox(10, 10, 0, 50); Z.pillBox(10, 10, -5, 50)", "200x60+30+20"},
      {"Z.pillBox(0, 0, 99999, 99999); Z.pillBox(40, 26, 180, 56)", "180x56+40+26"},
      {"Z.pillBox(0, 0, 99999, 99999)", "260x108+0+0"},
      {"Z.pillBox(40000, 0, 45000, 45000)", "260x108+0+0"},
      {"Z.pillBox(30, 20, 200, 60); Z.pillBox(65576, 26, 180, 56)", "200x60+30+20"},
      {"Z.pillBox(-50, -50, 100, 100)", "50x50+0+0"},
      {"Z.pillBox(1e308, 1e308, 1e308, 1e308); Z.pillBox(-1e308, -1e308, 1e308, 1e308)", "50x50+0+0"},
      {"Z.pillBox(-1e300, -1e300, 1e301, 1e301)", "260x108+0+0"},
      {"for (let i = 0; i < 20000; i++) Z.pillBox(Math.random() * 9e4 - 3e4, Math.random() * 9e4 - 3e4, "
       "Math.random() * 9e4, Math.random() * 9e4); Z.pillBox(40, 26, 180, 56)",
       "180x56+40+26"},
  };
  const auto began = std::chrono::steady_clock::now();
  int step = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.calls);
    ++step;
    testing::write_text_file(pages / ("step-" + std::to_string(step) + ".js"), row.calls + ";\n");
    ASSERT_TRUE(app->wait_line("IND STEP " + std::to_string(step), 30s)) << app->text();
    // The shape follows within a moment; a box that is ignored leaves it as it was.
    std::string got;
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(50ms);
      got = text_of(extents_of(indicator, ShapeInput));
      if (got == row.expected && i >= 5) break;
    }
    EXPECT_EQ(got, row.expected);
    ASSERT_FALSE(app->wait_exit(0ms)) << app->text();
  }
  EXPECT_EQ(app->text().find("Could not shape"), std::string::npos) << app->text();
  EXPECT_EQ(app->text().find("X11"), std::string::npos) << app->text();
  // The refused boxes are told, one warning a second at most.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  const auto lines = app->lines();
  const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("WARN  zemti_lib::windows] Ignored a pill box from the indicator page: ") != std::string::npos;
  });
  EXPECT_NE(app->text().find("Ignored a pill box from the indicator page: 0x50 at (0, 0) is empty"), std::string::npos)
      << app->text();
  EXPECT_GE(warnings, 1);
  EXPECT_LE(warnings, seconds.count() + 1) << app->text();

  // The pill's place takes the click: the page starts a dictation through the bridge.
  testing::write_text_file(pages / ("step-" + std::to_string(step + 1) + ".js"),
                           R"(document.addEventListener("mousedown", () => Z.invoke(77, "toggle_dictation", "{}"));)");
  ASSERT_TRUE(app->wait_line("IND STEP " + std::to_string(step + 1))) << app->text();
  ASSERT_TRUE(click_at(kPillX, kPillY));
  EXPECT_TRUE(app->wait_line("Recording started (mode: Cloud)", 10s)) << app->text();
}

// Counts the changes of one window's input region that the X server reports
// (Shape events), on a display connection of its own.
class InputShapeChanges {
 public:
  explicit InputShapeChanges(Window w) : d_(XOpenDisplay(nullptr)) {
    int error_base = 0;
    if (!d_ || !XShapeQueryExtension(d_, &event_base_, &error_base)) return;
    XShapeSelectInput(d_, w, ShapeNotifyMask);
    XSync(d_, False);
  }
  ~InputShapeChanges() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr && event_base_ > 0; }
  // The changes since the last call.
  int take() {
    int n = 0;
    XSync(d_, False);
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == event_base_ + ShapeNotify && reinterpret_cast<XShapeEvent*>(&ev)->kind == ShapeInput) ++n;
    }
    return n;
  }

 private:
  Display* d_;
  int event_base_ = 0;
};

TEST_F(ShellApp, BurstOfPillBoxesReshapesOnceAFrame) {
  tolerate_vanished_windows();
  auto app = start();
  ASSERT_TRUE(app->wait_line("IND READY")) << app->text();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  Window indicator = 0;
  ASSERT_TRUE(shaped_pill(screen, indicator));
  InputShapeChanges changes(indicator);
  ASSERT_TRUE(changes.ok());
  // Each burst ends with one box more and a ping; the ping's answer comes
  // once the shell has taken every box before it.
  struct Burst {
    std::string name, box;  // box: the arguments of the i-th call
  };
  const std::vector<Burst> bursts = {
      {"different", "10 + i % 50, 5 + i % 40, 120 + i % 97, 30 + i % 61"},
      {"equal", "40, 26, 180, 56"},
  };
  std::map<std::string, long> took;
  int step = 0;
  for (const auto& burst : bursts) {
    SCOPED_TRACE(burst.name);
    ++step;
    (void)changes.take();
    std::string script = R"({ const t0 = performance.now();
  Z.reply.connect((r) => { if (r === ID) console.log("BURST NAME " + Math.round(performance.now() - t0)); });
  for (let i = 0; i < 5000; i++) Z.pillBox(BOX);
  Z.pillBox(40, 26, 180, 56); Z.invoke(ID, "ping", "{}"); }
)";
    for (const auto& [key, value] : std::map<std::string, std::string>{
             {"ID", std::to_string(600 + step)}, {"NAME", burst.name}, {"BOX", burst.box}}) {
      for (auto at = script.find(key); at != std::string::npos; at = script.find(key, at + value.size())) {
        script.replace(at, key.size(), value);
      }
    }
    testing::write_text_file(pages / ("step-" + std::to_string(step) + ".js"), script);
    ASSERT_TRUE(app->wait_line("BURST " + burst.name + " ", 120s)) << app->text();
    // The last box is the one applied.
    std::string got;
    for (int i = 0; i < 100 && got != "180x56+40+26"; ++i) {
      std::this_thread::sleep_for(50ms);
      got = text_of(extents_of(indicator, ShapeInput));
    }
    EXPECT_EQ(got, "180x56+40+26");
    const auto line = console_lines(*app, "BURST " + burst.name + " ");
    ASSERT_EQ(line.size(), 1u);
    const long took_ms = took[burst.name] = std::stol(line[0].substr(line[0].rfind(' ') + 1));
    const int reshapes = changes.take();
    std::printf("%s boxes: 5,001 boxes taken in %ld ms, %d reshapes\n", burst.name.c_str(), took_ms, reshapes);
    // One frame is 1/60 s; the last box may come a frame after the ping's answer.
    EXPECT_LE(reshapes, took_ms * 60 / 1000 + 2) << "more than one reshape a frame";
  }
  // Boxes that change the shape cost the same order of time as boxes that do
  // not: the time goes with the frames of the burst, not with its boxes (the
  // margin is for a busy machine; reshaping every box took 20 times as long).
  EXPECT_LE(took["different"], 3 * took["equal"] + 1000);
  ASSERT_FALSE(app->wait_exit(0ms)) << app->text();
}

// The open tray menu: the one window of ours that is neither a page window nor the icon.
std::optional<XWindow> tray_menu(Screen& screen, Window icon) {
  return screen.find(
      [&](const XWindow& w) {
        return w.viewable && w.id != icon && w.width > 64 && w.height > 64 && w.name != "Zemti" && !is_indicator(w);
      },
      10s);
}

// Waits (bounded) until the open tray menu is gone from the screen.
bool menu_closed(Screen& screen, Window menu) {
  const auto open = [&] {
    const auto ours = screen.ours();
    return std::any_of(ours.begin(), ours.end(), [&](const XWindow& w) { return w.id == menu && w.viewable; });
  };
  for (int i = 0; i < 200 && open(); ++i) std::this_thread::sleep_for(50ms);
  return !open();
}

// Which mode item of the open menu carries the mark: the menu holds, top to
// bottom, "Show Settings", a separator, the local item, the cloud item, a
// separator and "Quit Zemti", so the local item's row lies above the menu's
// middle and the cloud item's below. A mark is a blob of pixels in the
// menu's left column, unlike its background; a one-choice item without its
// mark has none there. Answers "local", "cloud", or what else was seen.
std::string marked_mode(const XWindow& menu) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "no display";
  XImage* img = XGetImage(d, menu.id, 0, 0, static_cast<unsigned>(menu.width), static_cast<unsigned>(menu.height),
                          AllPlanes, ZPixmap);
  XCloseDisplay(d);
  if (!img) return "no image";
  const int columns = std::min(28, menu.width);
  const unsigned long bg = XGetPixel(img, 1, menu.height / 2) & 0xFFFFFF;
  const auto differs = [&](unsigned long p) {
    int most = 0;
    for (int shift : {0, 8, 16}) {
      most = std::max(most, std::abs(static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((bg >> shift) & 0xFF)));
    }
    return most > 48;
  };
  std::vector<std::pair<int, int>> blobs;  // first and last row
  int start = -1;
  for (int y = 0; y <= menu.height; ++y) {
    bool ink = false;
    for (int x = 3; y < menu.height && x < columns && !ink; ++x) ink = differs(XGetPixel(img, x, y) & 0xFFFFFF);
    if (ink && start < 0) start = y;
    if (!ink && start >= 0) {
      if (y - start >= 4) blobs.emplace_back(start, y - 1);  // taller than a separator's line
      start = -1;
    }
  }
  XDestroyImage(img);
  if (blobs.size() != 1) return std::to_string(blobs.size()) + " marks";
  const int middle = (blobs[0].first + blobs[0].second) / 2;
  return middle < menu.height / 2 ? "local" : "cloud";
}

TEST_F(ShellApp, TrayMarksShowTheStoredMode) {
  tolerate_vanished_windows();
  Settings s = default_settings();
  s.mode = TranscriptionMode::Local;
  testing::write_text_file(data / "settings.json", R"({"settings":)" + settings_to_json(s) + "}");
  Settings cloud = s;
  cloud.mode = TranscriptionMode::Cloud;
  set_calls({{1, "update_settings", R"({"settings":)" + settings_to_json(cloud) + "}"}});
  start_tray_host();
  auto app = start();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  auto icon = screen.find(is_tray_icon);
  ASSERT_TRUE(icon) << "no tray icon";
  // Presses on the icon less than the double-click time apart are one double click, which opens no menu.
  std::chrono::steady_clock::time_point last_press{};
  const auto open_menu = [&]() -> std::optional<XWindow> {
    std::this_thread::sleep_until(last_press + 1s);
    EXPECT_EQ(run_command({"xdotool", "mousemove", "--window", std::to_string(icon->id), "12", "12", "click", "3"}), 0);
    last_press = std::chrono::steady_clock::now();
    auto menu = tray_menu(screen, icon->id);
    // The pointer away from the menu, so that no item is highlighted.
    EXPECT_EQ(run_command({"xdotool", "mousemove", "1200", "780"}), 0);
    return menu;
  };
  // The mark once the menu is drawn with no item highlighted: one mark.
  const auto mark_of = [&](const XWindow& menu) {
    std::string got;
    for (int i = 0; i < 100; ++i) {
      got = marked_mode(menu);
      if (got == "local" || got == "cloud") break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  };
  const auto close_menu = [&](const XWindow& menu) {
    EXPECT_EQ(run_command({"xdotool", "key", "Escape"}), 0);
    EXPECT_TRUE(menu_closed(screen, menu.id)) << "the tray menu did not close";
  };

  // At start: the stored mode.
  auto menu = open_menu();
  ASSERT_TRUE(menu) << "the tray menu did not open";
  EXPECT_EQ(mark_of(*menu), "local");
  close_menu(*menu);

  // A page stores cloud.
  go(*app);
  ASSERT_TRUE(app->wait_line("REPLY 1 true null")) << app->text();
  menu = open_menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(mark_of(*menu), "cloud");

  // The tray's local item.
  EXPECT_EQ(run_command({"xdotool", "key", "Down", "Down", "Return"}), 0);
  ASSERT_TRUE(app->wait_line("MAIN EVENT tray-set-mode \"local\"", 10s)) << app->text();
  ASSERT_TRUE(menu_closed(screen, menu->id));
  menu = open_menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(mark_of(*menu), "local");
  close_menu(*menu);
  EXPECT_EQ(json::parse(testing::read_text_file(data / "settings.json"))["settings"]["mode"], "local");
}

// Asks the window manager to close a window, as its title-bar button does.
void close_from_title_bar(Window w) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = 2;  // a pager or the user
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XSync(d, False);
  XCloseDisplay(d);
}

TEST_F(ShellApp, ClosedMainWindowComesBackFromTheTray) {
  tolerate_vanished_windows();
  start_tray_host();
  auto app = start();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  ASSERT_TRUE(app->wait_line("MAIN READY")) << app->text();
  auto icon = screen.find(is_tray_icon);
  ASSERT_TRUE(icon) << "no tray icon";
  auto main = screen.find(is_main);
  ASSERT_TRUE(main);
  // Closing may also end the native window; the program's window lives on.
  const auto hidden = [&] {
    for (int i = 0; i < 200; ++i) {
      const auto ours = screen.ours();
      if (std::none_of(ours.begin(), ours.end(), is_main)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  const auto shown_and_focused = [&] {
    auto shown = screen.find(is_main, 10s);
    if (!shown) return false;
    main = shown;
    for (int i = 0; i < 200; ++i) {
      if (screen.active() == shown->id) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  // Closed from its title bar, then the tray's left click.
  close_from_title_bar(main->id);
  ASSERT_TRUE(hidden()) << "the main window did not close";
  ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", std::to_string(icon->id), "12", "12", "click", "1"}), 0);
  EXPECT_TRUE(shown_and_focused()) << "the tray's left click did not bring the main window back";

  // Closed again, then "Show Settings".
  close_from_title_bar(main->id);
  ASSERT_TRUE(hidden());
  ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", std::to_string(icon->id), "12", "12", "click", "3"}), 0);
  ASSERT_TRUE(tray_menu(screen, icon->id));
  ASSERT_EQ(run_command({"xdotool", "key", "Down", "Return"}), 0);
  EXPECT_TRUE(shown_and_focused()) << "\"Show Settings\" did not bring the main window back";

  // The same page all along: it was never loaded again, and it still hears the core.
  // A page loaded again once shown would log its own "READY" before it answers.
  testing::write_text_file(pages / "go.js", "");
  ASSERT_TRUE(app->wait_line("STILL zemti://app/index.html")) << app->text();
  EXPECT_EQ(console_lines(*app, "MAIN READY").size(), 1u) << app->text();
  EXPECT_NE(app->wait_exit(1s), std::optional(0)) << app->text();
}

// Every way of showing the main window takes a minimized one out of its
// minimized state, on screen and active: a second start, the tray's left
// click and "Show Settings", and the show_main_window command.
TEST_F(ShellApp, MinimizedMainWindowComesBackOnEveryWayOfShowingIt) {
  tolerate_vanished_windows();
  set_calls({{1, "show_main_window", "{}"}});
  start_tray_host();
  auto app = start();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  ASSERT_TRUE(app->wait_line("MAIN READY")) << app->text();
  auto icon = screen.find(is_tray_icon);
  ASSERT_TRUE(icon) << "no tray icon";
  const auto main = screen.find(is_main);
  ASSERT_TRUE(main);
  constexpr long kNormal = 1, kIconic = 3;
  const auto minimize = [&] {
    ASSERT_EQ(run_command({"xdotool", "windowminimize", std::to_string(main->id)}), 0);
    ASSERT_TRUE(screen.wait_wm_state(main->id, kIconic)) << "the window manager did not minimize the main window";
  };
  const auto on_screen_and_active = [&] {
    if (!screen.wait_wm_state(main->id, kNormal)) return false;
    if (!screen.find([&](const XWindow& w) { return w.id == main->id && is_main(w); }, 10s)) return false;
    return testing::eventually([&] { return screen.active() == main->id; }, 10s);
  };

  minimize();
  std::filesystem::create_directories(dir / "second");
  AppRun second(dir / "second", env);
  ASSERT_EQ(second.wait_exit(30s), std::optional(0)) << second.text();
  EXPECT_TRUE(on_screen_and_active()) << "a second start left the main window minimized";

  minimize();
  const auto left_click = std::chrono::steady_clock::now();
  ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", std::to_string(icon->id), "12", "12", "click", "1"}), 0);
  EXPECT_TRUE(on_screen_and_active()) << "the tray's left click left the main window minimized";

  minimize();
  // Presses on the icon less than the double-click time apart are one double click, which opens no menu.
  std::this_thread::sleep_until(left_click + 1s);
  ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", std::to_string(icon->id), "12", "12", "click", "3"}), 0);
  ASSERT_TRUE(tray_menu(screen, icon->id));
  ASSERT_EQ(run_command({"xdotool", "key", "Down", "Return"}), 0);
  EXPECT_TRUE(on_screen_and_active()) << "\"Show Settings\" left the main window minimized";

  minimize();
  testing::write_text_file(pages / "go.js", "");
  ASSERT_TRUE(app->wait_line("REPLY 1 true null")) << app->text();
  EXPECT_TRUE(on_screen_and_active()) << "show_main_window left the main window minimized";
}

// A start that cannot go on says why at error level and ends with status 1:
// without an X display, and as root with the web engine's sandbox on (which
// refuses to run as root).
TEST_F(ShellApp, AStartThatCannotGoOnSaysWhy) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::vector<std::string> said;
  };
  std::vector<Case> cases = {
      {"no DISPLAY", {}, {"DISPLAY"}, {"ERROR zemti_lib] ", "DISPLAY is not set"}},
      {"an empty DISPLAY", {{"DISPLAY", ""}}, {}, {"ERROR zemti_lib] ", "DISPLAY is not set"}},
  };
  if (getuid() == 0) {
    cases.push_back(
        {"root with the sandbox on",
         {},
         {"QTWEBENGINE_DISABLE_SANDBOX"},
         {"ERROR zemti_lib] The web engine refuses to run as root with its sandbox", "QTWEBENGINE_DISABLE_SANDBOX=1"}});
  }
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto way = env;
    way.erase("QTWEBENGINE_DISABLE_SANDBOX");
    const bool sandbox_on = std::find(c.unset.begin(), c.unset.end(), "QTWEBENGINE_DISABLE_SANDBOX") != c.unset.end();
    if (getuid() == 0 && !sandbox_on) way["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    for (const auto& [k, v] : c.set) way[k] = v;
    const auto cwd = dir / ("start-" + std::to_string(++n));
    std::filesystem::create_directories(cwd);
    AppRun run(cwd, way, c.unset);
    EXPECT_EQ(run.wait_exit(60s), std::optional(1)) << run.text();
    for (const auto& part : c.said) EXPECT_NE(run.text().find(part), std::string::npos) << part << "\n" << run.text();
  }
}

TEST_F(ShellAppPages, StartUpOutputHoldsOnlyLogLines) {
  // "[2026-01-31T12:00:00Z INFO  zemti_lib::settings] message", further lines of a record indented.
  const std::regex record(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) [a-z_:]+\] .*)");
  env.erase("ZEMTI_LOG");
  {
    auto app = start();
    ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
    std::this_thread::sleep_for(4s);  // the pages load, the web engine's processes start
    for (const auto& l : app->lines()) {
      EXPECT_TRUE(std::regex_match(l, record) || l.rfind("    ", 0) == 0) << "not a log line: " << l;
    }
  }
  // Qt's messages go through the logger: its informational ones at debug level.
  env["ZEMTI_LOG"] = "info,zemti_lib::qt=debug";
  auto app = start();
  EXPECT_TRUE(app->wait_line("DEBUG zemti_lib::qt] qt.webenginecontext: ")) << app->text();
}

// The processes running `exe` with `cwd` as their working folder.
std::vector<pid_t> processes_of(const std::filesystem::path& exe, const std::filesystem::path& cwd) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code a, b;
    const auto their_exe = std::filesystem::read_symlink(e.path() / "exe", a);
    const auto their_cwd = std::filesystem::read_symlink(e.path() / "cwd", b);
    if (!a && !b && their_exe == exe && their_cwd == cwd) out.push_back(std::stoi(name));
  }
  return out;
}

std::optional<long> window_pid(Window w) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  std::optional<long> out;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                         &after, &data) == Success &&
      data && n == 1) {
    out = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

TEST_F(ShellApp, RelaunchFromAPageStartsANewProcess) {
  tolerate_vanished_windows();
  set_calls({{1, "relaunch_app", "{}"}});
  auto app = start();
  // Whatever happens, the new process ends with the test.
  std::optional<pid_t> relaunched;
  struct StopNew {
    std::optional<pid_t>& pid;
    ~StopNew() {
      if (!pid) return;
      kill(*pid, SIGKILL);
      for (int i = 0; i < 200 && kill(*pid, 0) == 0; ++i) std::this_thread::sleep_for(25ms);
    }
  } stop_new{relaunched};

  ASSERT_TRUE(app->wait_line("Registered hotkeys — primary: Backquote")) << app->text();
  go(*app, true);  // the new one must not relaunch again
  ASSERT_EQ(app->wait_exit(20s), std::optional(0)) << app->text();

  for (int i = 0; i < 200 && !relaunched; ++i) {
    if (auto found = processes_of(ZEMTI_EXE, dir.path()); !found.empty()) relaunched = found.front();
    if (!relaunched) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(relaunched) << "no new process\n" << app->text();

  // It starts up again, takes the hotkeys the old one gave back, and shows its windows.
  const auto count = [&](const std::string& needle) {
    const std::string t = app->text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (count("Zemti setup complete") < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count("Zemti starting up…"), 2u) << app->text();
  EXPECT_EQ(count("Registered hotkeys — primary: Backquote"), 2u) << app->text();
  EXPECT_EQ(count("Hotkey registration failed"), 0u) << app->text();
  const auto of_new = [&](bool (*kind)(const XWindow&)) {
    return screen.find([&](const XWindow& w) { return kind(w) && window_pid(w.id) == *relaunched; }).has_value();
  };
  EXPECT_TRUE(of_new(is_main)) << "the new process shows no main window";
  EXPECT_TRUE(of_new(is_indicator)) << "the new process shows no indicator";
}

// One instance per display: a second start shows the running instance's main
// window and ends with status 0 after one log line, reading and writing
// nothing, so no setting of the first is lost, however the later start
// spells the display or wherever its runtime folder is. A first instance that
// stops answering holds a later start only up to its bound. The first killed,
// the next start is the instance.
TEST_F(ShellApp, ASecondStartShowsTheFirstsWindowAndEnds) {
  tolerate_vanished_windows();
  Settings light = default_settings();
  light.theme = "light";
  set_calls({{1, "update_settings", R"({"settings":)" + settings_to_json(light) + "}"}, {2, "hide_main_window", "{}"}});
  auto first = start();
  go(*first);
  const auto answered = [&] {
    for (int i = 0; i < 400; ++i) {
      const auto got = replies(*first);
      if (got.count(1) && got.count(2)) return got.at(1) == "true null" && got.at(2) == "true null";
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(answered()) << first->text();
  for (int i = 0; i < 200; ++i) {
    const auto ours = screen.ours();
    if (std::none_of(ours.begin(), ours.end(), is_main)) break;
    std::this_thread::sleep_for(50ms);
  }
  const auto ours = screen.ours();
  ASSERT_TRUE(std::none_of(ours.begin(), ours.end(), is_main)) << "the main window is still shown";

  std::filesystem::create_directories(dir / "second");
  AppRun second(dir / "second", env);
  ASSERT_EQ(second.wait_exit(30s), std::optional(0)) << second.text();
  const auto lines = second.lines();
  ASSERT_EQ(lines.size(), 1u) << second.text();
  EXPECT_NE(lines[0].find("INFO  zemti_lib] Zemti is already running on this display: its main window is shown"),
            std::string::npos)
      << lines[0];
  auto main = screen.find(is_main, 10s);
  ASSERT_TRUE(main) << "the first's main window is not shown again\n" << first->text();
  EXPECT_TRUE(first->wait_line("Zemti was started again on this display: showing the main window"));
  EXPECT_EQ(json::parse(testing::read_text_file(data / "settings.json"))["settings"]["theme"], "light");
  EXPECT_FALSE(first->wait_exit(1s)) << "the first instance runs on";

  // Other spellings of the display and other runtime folders (another one,
  // none) find the same instance.
  const std::string display = std::getenv("DISPLAY");
  const std::string number = display.substr(display.rfind(':') + 1, display.rfind('.') - display.rfind(':') - 1);
  std::vector<std::pair<std::string, std::string>> ways = {{"XDG_RUNTIME_DIR", (dir / "other-runtime").string()},
                                                           {"XDG_RUNTIME_DIR", ""}};
  if (display.starts_with(":")) {
    ways.insert(ways.end(), {{"DISPLAY", "unix:" + number}, {"DISPLAY", ":" + number + ".0"}});
  }
  std::filesystem::create_directories(dir / "other-runtime");
  std::size_t asked = 1;
  for (const auto& [name, value] : ways) {
    auto way = env;
    way[name] = value;
    const auto cwd = dir / ("second-" + std::to_string(++asked));
    std::filesystem::create_directories(cwd);
    AppRun again(cwd, way);
    ASSERT_EQ(again.wait_exit(30s), std::optional(0)) << name << "=" << value << "\n" << again.text();
    EXPECT_EQ(again.lines().size(), 1u) << again.text();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (count_of(first->text(), "Zemti was started again") < asked && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(count_of(first->text(), "Zemti was started again"), asked) << name << "=" << value;
  }

  // Another program takes the instance's selection and ends, leaving it
  // free: the instance takes it back, and the next start still reaches it
  // instead of running beside it.
  {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    const Atom selection = XInternAtom(d, ("ZEMTI_INSTANCE_UID" + std::to_string(getuid())).c_str(), False);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, selection, w, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
  }
  ASSERT_TRUE(first->wait_line("Another program took this display's instance claim: taken back")) << first->text();
  {
    std::filesystem::create_directories(dir / "after-taken");
    AppRun again(dir / "after-taken", env);
    ASSERT_EQ(again.wait_exit(30s), std::optional(0)) << again.text();
    EXPECT_EQ(again.lines().size(), 1u) << again.text();
    ++asked;
    EXPECT_TRUE(testing::eventually([&] { return count_of(first->text(), "Zemti was started again") == asked; }, 10s))
        << first->text();
  }

  // A first instance that is stopped cannot answer: the later start says so
  // at its bound and ends with status 1, and no second instance runs.
  first->signal(SIGSTOP);
  std::filesystem::create_directories(dir / "stalled");
  AppRun stalled(dir / "stalled", env);
  const auto status = stalled.wait_exit(30s);
  first->signal(SIGCONT);
  ASSERT_EQ(status, std::optional(1)) << stalled.text();
  EXPECT_NE(stalled.text().find("ERROR zemti_lib] Zemti is already running on this display, but it does not answer "
                                "(no answer within 10000 ms)"),
            std::string::npos)
      << stalled.text();
  EXPECT_FALSE(first->wait_exit(1s)) << "the first instance runs on";

  first.reset();  // SIGKILL
  std::filesystem::create_directories(dir / "third");
  AppRun third(dir / "third", env);
  EXPECT_TRUE(third.wait_line("Zemti setup complete")) << third.text();
  EXPECT_EQ(count_of(third.text(), "already running"), 0u) << third.text();
}

// A dictation's parts for the tests below: the spoken sample, an instant
// speech service answering `reply`, and the settings (the hotkey, F6 unless
// given, cloud, no cleanup steps, so the typed text is the reply trimmed plus
// a space).
struct DictationRig {
  testing::LoopbackServer speech;
  std::filesystem::path wav;

  void prepare(const std::filesystem::path& dir, const std::filesystem::path& data,
               std::map<std::string, std::string>& env, const std::string& reply, const std::string& hotkey = "F6") {
    ASSERT_EQ(run_command({"espeak-ng", "-w", (dir / "voice.wav").string(), "Hello from the test."}), 0);
    wav = dir / "speech.wav";
    ASSERT_EQ(run_command({"sox", "-q", (dir / "voice.wav").string(), "-r", "48000", "-c", "2", "-b", "16",
                           wav.string(), "pad", "0.5", "0.5"}),
              0);
    const std::string body = dump_compact(json{{"text", reply}, {"language", "en"}});
    speech.server().Post("/transcribe", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    speech.start();
    env["GROQ_API_KEY"] = "gsk-shell-test";
    env["ZEMTI_MOCK_GROQ_API_URL"] = speech.url("/transcribe");
    env["ZEMTI_PROBE_HOSTS"] = "127.0.0.1:" + std::to_string(speech.port());
    Settings s = default_settings();
    s.hotkey = hotkey;
    s.mode = TranscriptionMode::Cloud;
    s.cleanup_remove_fillers = s.cleanup_apply_dictionary = s.cleanup_expand_snippets = false;
    s.cleanup_fix_punctuation = s.cleanup_llm_polish = false;
    testing::write_text_file(data / "settings.json", R"({"settings":)" + settings_to_json(s) + "}");
  }
  // Starts a recording with the hotkey and speaks into it.
  void record(const AppRun& app, std::size_t nth) {
    ASSERT_EQ(run_command({"xdotool", "key", "F6"}), 0);
    const std::string recording = R"(MAIN EVENT state-changed {"state":"recording")";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto count = [&] { return count_of(app.text(), recording); };
    while (count() < nth && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_GE(count(), nth) << "the hotkey did not start recording " << nth << "\n" << app.text();
    ASSERT_EQ(run_command({"paplay", "-d", "virt", wav.string()}), 0);
  }
};

// The stopping hotkey is held down longer than the transcription takes: the
// text is typed once the key is up (while it is down, its grab would take
// every typed key), whole and once.
TEST_F(ShellApp, StopKeyHeldDownStillTypesTheWholeTextOnce) {
  const std::string reply =
      "Typing waits for the hotkey: ninety-six characters, each one of them arriving once, in order. Ok";
  ASSERT_EQ(reply.size(), 96u);
  DictationRig rig;
  rig.prepare(dir.path(), data, env, reply);
  testing::ReceiverWindow receiver{"held hotkey receiver"};
  ASSERT_TRUE(receiver.started());
  auto app = start();
  ASSERT_TRUE(app->wait_line("Registered hotkeys — primary: F6")) << app->text();
  ASSERT_TRUE(app->wait_line("MAIN READY")) << app->text();
  ASSERT_TRUE(app->wait_line("IND READY")) << app->text();
  ASSERT_TRUE(receiver.activate());

  std::string expected;
  std::size_t nth = 0;
  for (const int held_ms : {150, 600}) {
    SCOPED_TRACE(held_ms);
    rig.record(*app, ++nth);
    const std::string idle = R"(IND EVENT state-changed {"state":"idle","mode":null})";
    const auto idles_before = count_of(app->text(), idle);
    ASSERT_EQ(run_command({"xdotool", "keydown", "F6"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(held_ms));
    ASSERT_EQ(run_command({"xdotool", "keyup", "F6"}), 0);
    expected += reply + " ";
    EXPECT_TRUE(receiver.wait_for(expected, 20s)) << app->text();
    // The next dictation starts from idle, 300 ms after this one's done.
    for (int i = 0; i < 400 && count_of(app->text(), idle) <= idles_before; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(count_of(app->text(), idle), idles_before) << app->text();
  }
  EXPECT_EQ(app->text().find("injection-error"), std::string::npos) << app->text();
}

// The window manager stalls after the user switched to another window: the
// captured window cannot be brought back, so nothing of the dictation is
// typed anywhere; it is on the clipboard, with one "injection-error".
TEST_F(ShellApp, WindowManagerStallPutsTheDictationOnTheClipboard) {
  DictationRig rig;
  rig.prepare(dir.path(), data, env, "  Hello from the test.  ");
  testing::ReceiverWindow a{"window A"};
  testing::ReceiverWindow b{"window B"};
  ASSERT_TRUE(a.started() && b.started());
  auto app = start();
  ASSERT_TRUE(app->wait_line("Registered hotkeys — primary: F6")) << app->text();
  ASSERT_TRUE(app->wait_line("MAIN READY")) << app->text();
  ASSERT_TRUE(app->wait_line("IND READY")) << app->text();
  ASSERT_TRUE(a.activate());
  rig.record(*app, 1);
  ASSERT_TRUE(b.activate());
  {
    testing::WindowManagerStall stall;
    if (!stall.stopped()) GTEST_SKIP() << "needs ZEMTI_WM_PID from the services script";
    ASSERT_EQ(run_command({"xdotool", "key", "F6"}), 0);
    ASSERT_TRUE(app->wait_line("MAIN EVENT injection-error", 30s)) << app->text();
  }
  const std::string message =
      R"("The dictated text is on the clipboard because the window it was dictated into could not be brought back.")";
  EXPECT_TRUE(app->wait_line("MAIN EVENT injection-error " + message)) << app->text();
  EXPECT_TRUE(app->wait_line(R"(IND EVENT state-changed {"state":"idle","mode":null})")) << app->text();
  EXPECT_EQ(b.fetch("UTF8_STRING"), std::optional<std::string>("Hello from the test. "));
  std::this_thread::sleep_for(500ms);  // the window manager acts on what it was sent meanwhile
  EXPECT_EQ(a.received(), "");
  EXPECT_EQ(b.received(), "");
  EXPECT_EQ(count_of(app->text(), "MAIN EVENT injection-error"), 1u) << app->text();
}

// Two test_injection calls at once (as from one Promise.all): each text is
// pasted exactly once, and both answer success.
TEST_F(ShellApp, TwoPastesAtOnceEachArriveOnce) {
  set_calls({{1, "test_injection", R"({"text":"first"})"}, {2, "test_injection", R"({"text":"second"})"}});
  testing::ReceiverWindow receiver{"paste receiver"};
  ASSERT_TRUE(receiver.started());
  auto app = start();
  ASSERT_TRUE(app->wait_line("MAIN READY")) << app->text();
  ASSERT_TRUE(app->wait_line("IND READY")) << app->text();
  ASSERT_TRUE(receiver.activate());
  go(*app);
  ASSERT_TRUE(app->wait_line("REPLY 2 ", 30s)) << app->text();
  ASSERT_TRUE(app->wait_line("REPLY 1 ", 30s)) << app->text();
  const auto got = replies(*app);
  EXPECT_EQ(got.at(1), R"(true {"chars":6,"error":null,"method":"ClipboardPaste","success":true})");
  EXPECT_EQ(got.at(2), R"(true {"chars":7,"error":null,"method":"ClipboardPaste","success":true})");
  EXPECT_TRUE(receiver.wait_for("first second ", 10s));
}

using testing::keymap_now;

// With the default hotkey (Backquote, override Shift+Backquote) a dictation
// whose text holds ` and ~ and characters outside the layout is typed
// exactly, the hotkey counts only its two presses, the dictation gives its
// key bindings back, and whatever way the program ends, the keymap
// afterwards is the keymap before it started.
TEST_F(ShellApp, HotkeyCharactersTypedAndKeymapGivenBackOnEveryWayOut) {
  const std::string said = "run `ls` in ~/src now, Grüße αβγ 你好 ✓";
  DictationRig rig;
  rig.prepare(dir.path(), data, env, said, default_settings().hotkey);
  env["ZEMTI_LOG"] = "info,zemti_lib::webview=debug,zemti_lib::hotkey=debug";
  start_tray_host();

  const auto before = keymap_now();
  ASSERT_FALSE(before.empty());
  Display* keyboard = XOpenDisplay(nullptr);
  ASSERT_NE(keyboard, nullptr);
  const KeyCode grave = XKeysymToKeycode(keyboard, XK_grave);
  const auto press_hotkey = [&] {
    XTestFakeKeyEvent(keyboard, grave, True, CurrentTime);
    XTestFakeKeyEvent(keyboard, grave, False, CurrentTime);
    XSync(keyboard, False);
  };

  struct WayOut {
    std::string name;
    std::optional<int> status;
  };
  for (const WayOut& way :
       {WayOut{"SIGTERM", 128 + SIGTERM}, WayOut{"SIGINT", 128 + SIGINT}, WayOut{"quit", 0}, WayOut{"relaunch", 0}}) {
    SCOPED_TRACE(way.name);
    set_calls(way.name == "relaunch" ? std::vector<std::tuple<int, std::string, std::string>>{{1, "relaunch_app", "{}"}}
                                     : std::vector<std::tuple<int, std::string, std::string>>{});
    std::filesystem::remove(pages / "go.js");
    std::filesystem::remove(dir / "zemti.log");  // no line of the run before is taken for this one's
    testing::ReceiverWindow receiver{"shell receiver " + way.name};
    ASSERT_TRUE(receiver.started());
    auto app = start();
    ASSERT_TRUE(app->wait_line("Registered hotkeys — primary: Backquote, override: Shift+Backquote")) << app->text();
    ASSERT_TRUE(app->wait_line("MAIN READY")) << app->text();
    ASSERT_TRUE(app->wait_line("IND READY")) << app->text();
    ASSERT_TRUE(receiver.activate());

    press_hotkey();
    ASSERT_TRUE(app->wait_line(R"(MAIN EVENT state-changed {"state":"recording")")) << app->text();
    ASSERT_EQ(run_command({"paplay", "-d", "virt", (dir / "speech.wav").string()}), 0);
    press_hotkey();
    EXPECT_TRUE(receiver.wait_for(said + " ", 20s)) << "received: \"" << receiver.received() << "\"";
    ASSERT_TRUE(app->wait_line(R"(IND EVENT state-changed {"state":"idle","mode":null})")) << app->text();
    const auto lines = app->lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("Shortcut pressed: Backquote") != std::string::npos; }),
        2)
        << app->text();
    EXPECT_EQ(keymap_now(), before) << "the dictation's key bindings were not given back";

    if (way.name == "SIGTERM") app->signal(SIGTERM);
    if (way.name == "SIGINT") app->signal(SIGINT);
    if (way.name == "quit") {
      auto icon = screen.find(is_tray_icon);
      ASSERT_TRUE(icon) << "no tray icon";
      ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", std::to_string(icon->id), "12", "12", "click", "3"}),
                0);
      ASSERT_TRUE(tray_menu(screen, icon->id)) << "the tray menu did not open";
      ASSERT_EQ(run_command({"xdotool", "key", "Up", "Return"}), 0);
    }
    if (way.name == "relaunch") go(*app, true);  // the relaunched program makes no calls
    EXPECT_EQ(app->wait_exit(), way.status) << app->text();
    EXPECT_EQ(keymap_now(), before);
  }
  XCloseDisplay(keyboard);
}

// An X server of one test's own (Xvfb on a free display number), killed at
// will; stopped when the object goes away.
class OwnXServer {
 public:
  OwnXServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      child_dies_with_parent(parent);
      ::close(fds[0]);
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 1);
      dup2(quiet, 2);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x800x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    if (pid_ > 0) {
      setpgid(pid_, pid_);
      track_group(pid_);
    }
    std::string number;
    char c;
    pollfd pfd{fds[0], POLLIN, 0};
    while (::poll(&pfd, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~OwnXServer() { kill(); }
  OwnXServer(const OwnXServer&) = delete;
  OwnXServer& operator=(const OwnXServer&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    untrack_group(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The X server going away under the running program: it says so in its log
// and ends by its own wind-down (status 1), not by a crash.
TEST_F(ShellApp, XServerGoneEndsTheProgramCleanly) {
  OwnXServer x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  env["DISPLAY"] = x.name();
  auto app = start();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  ASSERT_TRUE(app->wait_line("MAIN READY")) << app->text();
  x.kill();
  EXPECT_EQ(app->wait_exit(20s), 1) << app->text();
  const std::string log = app->text();
  EXPECT_TRUE(log.find("The connection to the X display was lost") != std::string::npos ||
              log.find("Ended from a library: winding down") != std::string::npos)
      << log;
}

// Termination signals while a typing job waits on a window that stopped
// answering: the wind-down waits for it (bounded), a second signal does not
// cut it short, and the keymap is given back before the process ends.
TEST_F(ShellApp, SecondSignalDuringAStalledTypingStillGivesTheKeymapBack) {
  const std::string said = "Grüße αβγ ✓";
  DictationRig rig;
  rig.prepare(dir.path(), data, env, said, default_settings().hotkey);

  const auto before = testing::keymap_now();
  ASSERT_FALSE(before.empty());
  testing::ReceiverOptions answers;
  answers.answers_ping = true;
  testing::ReceiverWindow receiver{"stalled receiver", answers};
  ASSERT_TRUE(receiver.started());
  auto app = start();
  ASSERT_TRUE(app->wait_line("Registered hotkeys — primary: Backquote")) << app->text();
  ASSERT_TRUE(app->wait_line("MAIN READY")) << app->text();
  ASSERT_TRUE(receiver.activate());

  Display* keyboard = XOpenDisplay(nullptr);
  ASSERT_NE(keyboard, nullptr);
  const KeyCode grave = XKeysymToKeycode(keyboard, XK_grave);
  auto press_hotkey = [&] {
    XTestFakeKeyEvent(keyboard, grave, True, CurrentTime);
    XTestFakeKeyEvent(keyboard, grave, False, CurrentTime);
    XSync(keyboard, False);
  };
  press_hotkey();
  ASSERT_TRUE(app->wait_line(R"(MAIN EVENT state-changed {"state":"recording")")) << app->text();
  ASSERT_EQ(run_command({"paplay", "-d", "virt", (dir / "speech.wav").string()}), 0);
  // The receiver stops answering (its pings wait), then the dictation ends.
  ::kill(receiver.pid(), SIGSTOP);
  press_hotkey();
  XCloseDisplay(keyboard);
  bool typing = false;
  for (int i = 0; i < 400 && !typing; ++i) {
    typing = testing::keymap_now() != before;  // the typer bound its spare key codes
    if (!typing) std::this_thread::sleep_for(25ms);
  }
  if (!typing) ::kill(receiver.pid(), SIGCONT);
  ASSERT_TRUE(typing) << app->text();

  app->signal(SIGINT);
  std::this_thread::sleep_for(100ms);
  app->signal(SIGINT);
  const auto status = app->wait_exit(15s);
  ::kill(receiver.pid(), SIGCONT);
  EXPECT_EQ(status, 128 + SIGINT) << app->text();
  EXPECT_EQ(testing::keymap_now(), before);
}

}  // namespace
}  // namespace zemti
