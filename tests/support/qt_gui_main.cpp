#include "support/qt_gui_main.hpp"

#include <QGuiApplication>
#include <QWindow>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace zemti::testing {

bool click_own_window() {
  using namespace std::chrono_literals;
  struct ClickWindow : QWindow {
    std::atomic<int> clicks{0};
    void mousePressEvent(QMouseEvent*) override { ++clicks; }
  };
  static ClickWindow* window = nullptr;
  auto id = on_gui_thread([] {
    if (!window) {
      window = new ClickWindow;
      window->setGeometry(600, 400, 120, 120);
      window->show();
    }
    return static_cast<unsigned long>(window->winId());
  });
  if (!id) return false;
  const int before = window->clicks;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (window->clicks == before && std::chrono::steady_clock::now() < deadline) {
    const std::string w = std::to_string(*id);
    if (std::system(("timeout 10 xdotool windowactivate --sync " + w + " mousemove --window " + w +
                     " 20 20 click 1 >/dev/null 2>&1")
                        .c_str()) != 0)
      return false;
    std::this_thread::sleep_for(50ms);
  }
  return window->clicks > before;
}

int run_with_gui_app(int argc, char** argv, const std::function<int()>& body) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  // Without a session bus, the toolkit's accessibility bridge would have
  // libdbus fork a bus launcher through a pipe that is not close-on-exec; a
  // receiver window spawned meanwhile inherits it and the GUI thread then
  // waits for that receiver to exit. An address that cannot be reached makes
  // the bridge give up at once instead.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
  int qt_argc = argc > 0 ? 1 : 0;
  QGuiApplication app(qt_argc, argv);
  int rc = 0;
  std::thread runner;
  // Started from the running loop, so no test spawns a process while the
  // application is still setting itself up.
  QMetaObject::invokeMethod(
      &app,
      [&] {
        runner = std::thread([&] {
          rc = body();
          QMetaObject::invokeMethod(
              &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        });
      },
      Qt::QueuedConnection);
  QGuiApplication::exec();
  if (runner.joinable()) runner.join();
  return rc;
}

}  // namespace zemti::testing
