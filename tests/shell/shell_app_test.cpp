// The real executable on the test display: start-up, windows, tray, the
// command table through the page bridge, and a whole dictation.
#include <gtest/gtest.h>

// Before any Xlib header: Xlib's macros clash with the HTTP library's names.
#include "support/loopback_server.hpp"

#include <fcntl.h>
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
#include <sstream>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "settings/settings.hpp"
#include "support/test_support.hpp"
#include "support/x11_receiver_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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
  AppRun(const std::filesystem::path& cwd, std::map<std::string, std::string> env) : log_(cwd / "zemti.log") {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      child_dies_with_parent(parent);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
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
  // The exit status, once the process has ended (bounded wait).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s) {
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
  std::optional<XWindow> find(const std::function<bool(const XWindow&)>& pred, std::chrono::milliseconds timeout = 20s) {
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
                           &after, &data) == Success && data) {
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
  if (!main) return;
  // The calls start once the test has seen both pages ready and written go.js.
  whenGo(() => run(z));
});
function whenGo(fn) {
  const s = document.createElement("script");
  s.src = "/go.js?" + Date.now();
  s.onload = fn;
  s.onerror = () => { s.remove(); setTimeout(() => whenGo(fn), 100); };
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
    testing::write_text_file(pages / "calls.js", "const CALLS = " + dump_compact(list) + ";\nconst OUTSIDE = \"" +
                                                     outside.url("") + "\";\n");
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
  // Lets the main page make its calls once both pages listen.
  void go(const AppRun& app) {
    ASSERT_TRUE(app.wait_line("MAIN READY")) << app.text();
    ASSERT_TRUE(app.wait_line("IND READY")) << app.text();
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
    for (int i = 0; i < 200; ++i) {
      if (screen.active() == main->id) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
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
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(run_command({"xdotool", "key", "Down", "Down", "Down", "Return"}), 0);
  ASSERT_TRUE(app->wait_line("MAIN EVENT tray-set-mode \"cloud\"", 10s)) << app->text();
  ASSERT_TRUE(app->wait_line("IND EVENT tray-set-mode \"cloud\"", 10s)) << app->text();
  const auto mode = [&] {
    return json::parse(testing::read_text_file(data / "settings.json"))["settings"]["mode"].get<std::string>();
  };
  EXPECT_EQ(mode(), "cloud");

  // The last item quits with status 0.
  click("3");
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(run_command({"xdotool", "key", "Up", "Return"}), 0);
  EXPECT_EQ(app->wait_exit(), std::optional(0)) << app->text();
  EXPECT_EQ(mode(), "cloud");
}

TEST_F(ShellApp, WithoutTrayHostTheRestStillRuns) {
  auto app = start();
  ASSERT_TRUE(app->wait_line("Zemti setup complete")) << app->text();
  EXPECT_NE(app->text().find("WARN  zemti_lib] Tray setup failed (non-fatal): "), std::string::npos) << app->text();
  EXPECT_TRUE(screen.find(is_main));
  EXPECT_TRUE(screen.find(is_indicator));
  EXPECT_TRUE(app->wait_line("MAIN READY"));
}

TEST_F(ShellApp, CommandTableThroughTheBridge) {
  Settings updated = default_settings();
  updated.hotkey = "F8";
  const std::string updated_json = settings_to_json(updated);
  const std::string model_path = (data / "models" / "ggml-small.en.bin").string();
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

}  // namespace
}  // namespace zemti
