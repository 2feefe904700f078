#include "shell/run.hpp"

#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/commands.hpp"
#include "app/core.hpp"
#include "app/setup.hpp"
#include "app/shell_config.hpp"
#include "app/startup.hpp"
#include "common/log.hpp"
#include "common/single_instance.hpp"
#include "platform/linux/audio/audio_input.hpp"
#include "platform/linux/qt/qt_clipboard.hpp"
#include "platform/linux/x11/x11_focus.hpp"
#include "platform/linux/x11/x11_instance_selection.hpp"
#include "platform/linux/x11/x11_keystrokes.hpp"
#include "platform/linux/x11/x11_selection_watch.hpp"
#include "platform/linux/x11/x11_window_shape.hpp"
#include "platform/linux/x11/x11_window_state.hpp"
#include "platform/shortcut_service.hpp"
#include "shell/bridge.hpp"
#include "shell/qt_log.hpp"
#include "shell/shell_app.hpp"

namespace zemti {
namespace {

// Stands in for the global shortcuts when the display offers none.
class UnavailableShortcuts final : public ShortcutService {
 public:
  explicit UnavailableShortcuts(std::string why) : why_(std::move(why)) {}
  Status unregister_all() override { return {}; }
  Status register_shortcut(const Shortcut&, ShortcutHandler) override { return err(why_); }

 private:
  std::string why_;
};

void post_main(std::function<void()> fn) {
  if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// Hotkey handlers run on the main thread, between the other events. When the
// display goes away the program ends the way quitting does (the service has
// logged why), with status 1.
std::shared_ptr<ShortcutService> open_shortcuts(std::weak_ptr<ShellApp> shell) {
  auto opened = platform::open_shortcut_service(post_main, [shell] {
    post_main([shell] {
      if (auto s = shell.lock()) s->finish(1);
    });
  });
  if (!opened) return std::make_shared<UnavailableShortcuts>(opened.error());
  return std::shared_ptr<ShortcutService>(std::move(opened).value());
}

// The termination signals end the program the way quitting does. Their
// handler only writes the signal's number to a pipe; the main thread reads it
// between its events and winds down, every step of which is bounded. The
// handler stays: a second signal does not cut the wind-down short (it gives
// the keymap back). Should the main thread never get to it (a hang), the
// first signal's alarm ends the process after `kSignalGraceSeconds`.
constexpr unsigned kSignalGraceSeconds = 10;
int signal_pipe[2] = {-1, -1};
std::atomic<bool> signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  (void)!::write(signal_pipe[1], &byte, 1);
  if (!signalled.exchange(true)) ::alarm(kSignalGraceSeconds);
  errno = saved;
}

// The one owner of the termination signals, from the start of the process:
// the wind-down removes our temporary files among the rest.
void catch_termination_signals() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

// Whether the web engine ends the process at its start because it runs as
// root with its sandbox on, which it refuses: Qt switches the sandbox off when
// QTWEBENGINE_DISABLE_SANDBOX is set (to any value), or the web engine is
// given --no-sandbox.
bool sandbox_refuses_root(int argc, char** argv) {
  if (::getuid() != 0 && ::geteuid() != 0) return false;
  if (std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) return false;
  const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (flags && std::string_view(flags).find("--no-sandbox") != std::string_view::npos) return false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--no-sandbox") return false;
  }
  return true;
}

// A library that ends the process with exit() (Qt when its display connection
// breaks, the web engine when it refuses to start) would run the static
// destructors under live threads: the process winds down and ends here
// instead, saying why when that is known.
ShellApp* exiting_shell = nullptr;
bool sandbox_on_as_root = false;
void end_on_exit() {
  if (!exiting_shell) return;
  if (sandbox_on_as_root) {
    ZLOG_ERROR("zemti_lib",
               "The web engine refuses to run as root with its sandbox on: set QTWEBENGINE_DISABLE_SANDBOX=1 "
               "(scripts/run does so when started as root), or start Zemti as another user");
  }
  ZLOG_INFO("zemti_lib", "Ended from a library: winding down");
  exiting_shell->finish(1);
}

void finish_on_signals(ShellApp& shell) {
  if (signal_pipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [&shell] {
    unsigned char byte = 0;
    if (::read(signal_pipe[0], &byte, 1) != 1) return;
    const char* name = sigabbrev_np(byte);
    ZLOG_INFO("zemti_lib", "Ending on signal SIG{}", name ? name : std::to_string(byte).c_str());
    shell.finish_on_signal(byte);
  });
}

}  // namespace

// How long a second start waits for the running instance to show its window
// (it may itself be starting).
constexpr std::chrono::seconds kInstanceAnswerBound{10};

void run(int argc, char** argv) {
  catch_termination_signals();
  // One instance per user and display, decided by the X server: a later
  // start shows the running one's window and ends here, before it reads or
  // writes anything of its own.
  log::init_from_env();
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    ZLOG_ERROR("zemti_lib", "DISPLAY is not set: Zemti needs an X11 display");
    log::flush();
    std::exit(1);
  }
  auto instance = std::make_shared<SingleInstance>(x11::make_instance_selection(display));
  std::string detail;
  switch (instance->take_or_ask(kInstanceAnswerBound, &detail)) {
    case SingleInstance::Outcome::First: break;
    case SingleInstance::Outcome::Shown:
      ZLOG_INFO("zemti_lib", "Zemti is already running on this display: its main window is shown");
      log::flush();
      std::exit(0);
    case SingleInstance::Outcome::NoAnswer:
      ZLOG_ERROR("zemti_lib", "Zemti is already running on this display, but it does not answer ({})", detail);
      log::flush();
      std::exit(1);
    case SingleInstance::Outcome::Unchecked:
      // Without the display there is no instance to be, nor anything to show.
      ZLOG_ERROR("zemti_lib", "Could not check for another instance on this display: {}", detail);
      log::flush();
      std::exit(1);
  }
  auto page_events = std::make_shared<PageEvents>();
  auto bus = std::make_shared<EventBus>(page_events);
  auto shell = std::make_shared<ShellApp>(page_events, bus);

  // The adapters the core runs on. Each opens its connection on first use.
  CoreAdapters adapters;
  adapters.events = bus;
  adapters.windows = shell->window_port();
  adapters.audio = make_audio_input_service();
  auto conn = std::make_shared<x11::Connection>();
  adapters.injection.accessibility = x11::make_accessibility_probe(conn);
  adapters.injection.focus = x11::make_focus_service(conn);
  auto typer = x11::make_keystroke_synth(conn);
  adapters.injection.keystrokes = typer;
  adapters.injection.clipboard = qt::make_clipboard();
  adapters.shortcuts = open_shortcuts(shell);

  // The logger, the start-up line, the ".env" files, the shared HTTP client
  // and the running system.
  std::unique_ptr<Core> core = start_core(std::move(adapters));
  auto commands = std::make_shared<CommandTable>(CommandContext{core.get(), shell.get()});

  const ShellConfig config = build_config_on_thread(&generate_context);

  route_qt_messages();
  quiet_web_engine_log();
  register_page_scheme();
  static int qt_argc = argc;
  QApplication qt(qt_argc, argv);
  QApplication::setApplicationName(QString::fromStdString(config.product_name));
  QApplication::setApplicationVersion(QString::fromStdString(config.version));
  QApplication::setQuitOnLastWindowClosed(false);

  shell->set_core(core.get(), commands);
  shell->set_display_restore([typer] { typer->restore_keymap(); }, [typer] { typer->reopen(); });
  finish_on_signals(*shell);
  shell->serve_instance(instance);
  exiting_shell = shell.get();
  sandbox_on_as_root = sandbox_refuses_root(argc, argv);
  std::atexit(end_on_exit);
  shell->set_taskbar_hider([conn](unsigned long window) { (void)x11::keep_off_taskbar(*conn, window); });
  // Without a compositing manager only the indicator's pill is drawn. Either
  // way only the pill takes the pointer; the rest of the window lets clicks through.
  shell->set_compositing_probe([conn] { return x11::compositor_running(*conn); });
  shell->set_window_shaper([conn](unsigned long window, QRect box, int radius, bool only_box_drawn) {
    const x11::RoundedRect shape{box.x(), box.y(), box.width(), box.height(), radius};
    if (auto shaped = x11::shape_window(*conn, window, shape, only_box_drawn); !shaped) {
      ZLOG_WARN("zemti_lib::windows", "Could not shape the indicator window: {}", shaped.error());
    }
  });
  shell->create_windows(config);
  // The indicator follows a compositing manager that starts or stops while
  // the program runs, not only at its next status change.
  auto compositor_watch =
      x11::SelectionWatch::open(conn->display_name().value_or(""), "_NET_WM_CM_S",
                                [s = shell.get()](bool) { post_main([s] { s->compositing_changed(); }); });
  if (!compositor_watch) {
    ZLOG_WARN("zemti_lib::windows", "The indicator follows a compositing manager only at status changes: {}",
              compositor_watch.error());
  }
  QTimer::singleShot(0, &qt, [&] { setup(*core, *bus, *shell); });
  const int code = QApplication::exec();
  shell->finish(code);
}

}  // namespace zemti
