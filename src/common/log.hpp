#pragma once
// Process-wide logger: one line per record on standard error,
//   [2026-01-31T12:00:00Z INFO  zemti_lib::settings] message
// Further lines of a multi-line message are indented by four blanks.
// Filter from ZEMTI_LOG ("info" by default; "level" or "target=level,..."),
// colour from ZEMTI_LOG_STYLE ("auto", "always", "never").
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace zemti::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Reads the filter and style variables; safe to call again (tests do).
void init_from_env();
// Sets the filter directly, with the same directive syntax as ZEMTI_LOG.
void set_filter(std::string_view directives);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);
void flush();

// Formats a record exactly as it is written (without colour and line feed).
std::string format_record(std::string_view target, Level level, std::string_view message,
                          long long unix_seconds);

// A record as seen by a capture hook.
struct Record {
  std::string target;
  Level level;
  std::string message;
};
// Installs a hook that sees every record that passes the filter, in addition to
// standard error (or instead of it when `silence_stderr`). Pass nullptr to remove.
void set_capture(std::function<void(const Record&)> hook, bool silence_stderr = false);

template <class... Args>
void logf(std::string_view target, Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zemti::log

#define ZLOG_AT(level, target, ...) \
  ::zemti::log::logf(target, ::zemti::log::Level::level, __VA_ARGS__)
#define ZLOG_ERROR(target, ...) ZLOG_AT(Error, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG_AT(Warn, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG_AT(Info, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG_AT(Debug, target, __VA_ARGS__)
#define ZLOG_TRACE(target, ...) ZLOG_AT(Trace, target, __VA_ARGS__)
