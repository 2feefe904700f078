#include "support/qt_gui_main.hpp"

#include <QGuiApplication>
#include <cstdlib>
#include <thread>

namespace zemti::testing {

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
          QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        });
      },
      Qt::QueuedConnection);
  QGuiApplication::exec();
  if (runner.joinable()) runner.join();
  return rc;
}

}  // namespace zemti::testing
