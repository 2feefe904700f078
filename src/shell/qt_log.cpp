/*
 * Routes Qt's messages into the program's logger at mapped levels, prefixed with their category.
 * Unless debug logging is asked for, it quiets the web engine's own standard-error log through its
 * Chromium flags.
 */
#include "shell/qt_log.hpp"

#include <QString>
#include <QtGlobal>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.hpp"

namespace zemti {
namespace {

constexpr const char* kQtTarget = "zemti_lib::qt";
constexpr const char* kWebEngineTarget = "zemti_lib::webengine";

log::Level level_of(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
    case QtInfoMsg: return log::Level::Debug;
    case QtWarningMsg: return log::Level::Warn;
    case QtCriticalMsg:
    case QtFatalMsg: return log::Level::Error;
  }
  return log::Level::Warn;
}

void to_logger(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const log::Level level = level_of(type);
  if (!log::enabled(kQtTarget, level)) return;
  std::string text = message.trimmed().toStdString();
  // Messages from the "default" category are written unprefixed; others read as "category: text".
  if (context.category && std::strcmp(context.category, "default") != 0) {
    text = std::string(context.category) + ": " + text;
  }
  log::write(kQtTarget, level, text);
  // Qt ends the process after a fatal message's handler returns, so buffered lines are flushed
  // first.
  if (type == QtFatalMsg) log::flush();
}

}  // namespace

void route_qt_messages() { qInstallMessageHandler(&to_logger); }

void quiet_web_engine_log() {
  if (log::enabled(kWebEngineTarget, log::Level::Debug)) return;
  std::string flags;
  if (const char* set = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) flags = set;
  if (flags.find("--enable-logging") != std::string::npos) return;  // asked for by whoever started us
  // Flags already set are kept, and the quieting ones are appended after a space.
  if (!flags.empty()) flags += ' ';
  flags += "--disable-logging --log-level=3";
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

}  // namespace zemti
