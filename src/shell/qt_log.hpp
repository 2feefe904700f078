#pragma once
// Qt's messages and the web engine's own log, as seen on standard error.

namespace zemti {

// Qt's messages go through the program's logger (target "zemti_lib::qt"):
// debug and informational ones at debug level, warnings at warn, critical
// and fatal ones at error.
void route_qt_messages();

// The web engine logs to standard error by itself; unless the log filter asks
// for debug on "zemti_lib::webengine", it is told not to. Must run before the
// web engine starts.
void quiet_web_engine_log();

}  // namespace zemti
