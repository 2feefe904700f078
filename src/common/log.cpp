/*
 * Keeps one process-wide logger state behind one mutex: a list of target directives, a cached
 * highest level, a colour flag and an optional capture hook. init_from_env or set_filter parse a
 * directive string into that list. enabled first rejects against the cached highest level without
 * locking, then picks the longest matching directive under the lock. write formats a line with a
 * UTC stamp and a padded level name, hands the record to the capture hook, and writes the line to
 * standard error unless the hook silenced it. write does not filter by itself; logf calls enabled
 * first.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

namespace zemti::log {
namespace {

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
};

struct Logger {
  std::mutex mu;
  // This default, Info for every target, holds until init_from_env or set_filter runs.
  std::vector<Directive> directives{{"", Level::Info}};
  // The highest level among the directives. It is read without the lock so that disabled records
  // skip the mutex, and it is written only by apply_filter under mu.
  std::atomic<int> max_level{static_cast<int>(Level::Info)};
  bool colour = false;
  // The hook is called with mu held, so it must not log: the mutex is not recursive and the call
  // would block.
  std::function<void(const Record&)> capture;
  bool silence_stderr = false;
};

Logger& logger() {
  // Never destroyed: worker threads may still log while the process exits.
  static Logger* l = new Logger();
  return *l;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits the text on commas. Each piece is a bare level (all targets), a bare target (Trace for
// that target) or target=level; a target=level with an unknown level is dropped. Example:
// "warn,net=debug" gives {"",Warn} and {"net",Debug}. When nothing usable remains, empty text
// included, the result is Error for all targets.
std::vector<Directive> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        out.push_back({"", *lvl});
      } else {
        out.push_back({std::string(part), Level::Trace});  // a bare target enables everything
      }
    } else if (auto lvl = parse_level(trim_ascii(part.substr(eq + 1)))) {
      out.push_back({std::string(trim_ascii(part.substr(0, eq))), *lvl});
    }
  }
  if (out.empty()) out.push_back({"", Level::Error});
  return out;
}

// A directive matches when its target is empty, equal to the target, or a prefix that ends at
// "::"; so "zemti" covers "zemti::net" but not "zemtix". The longest match wins, and on a tie the
// later one wins. With no match the answer is Off.
Level level_for(const std::vector<Directive>& ds, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : ds) {
    bool matches = d.target.empty() || target == d.target ||
                   (target.size() > d.target.size() && target.substr(0, d.target.size()) == d.target &&
                    target.substr(d.target.size(), 2) == "::");
    if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : Level::Off;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    // Each name is padded to five characters so that the target column lines up.
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF  ";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    default: return "\x1b[36m";
  }
}

std::string utc_stamp(long long secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string indent_continuations(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    out.push_back(c);
    // Four blanks follow every line feed, a trailing one included.
    if (c == '\n') out.append("    ");
  }
  return out;
}

void apply_filter(Logger& l, std::vector<Directive> ds) {
  // The maximum is taken before ds is moved. Callers hold l.mu.
  int max = 0;
  for (const auto& d : ds) max = std::max(max, static_cast<int>(d.level));
  l.directives = std::move(ds);
  l.max_level.store(max, std::memory_order_relaxed);
}

}  // namespace

void init_from_env() {
  Logger& l = logger();
  const char* filter = std::getenv("ZEMTI_LOG");
  const char* style = std::getenv("ZEMTI_LOG_STYLE");
  std::lock_guard lock(l.mu);
  // An unset ZEMTI_LOG means "info"; a set but empty one parses to Error for all targets.
  apply_filter(l, parse_directives(filter ? filter : "info"));
  std::string s = style ? style : "auto";
  if (s == "always") {
    l.colour = true;
  } else if (s == "never") {
    l.colour = false;
  } else {
    // Any other value, "auto" included, turns on colour only when standard error is a terminal.
    l.colour = isatty(STDERR_FILENO) != 0;
  }
}

void set_filter(std::string_view directives) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  apply_filter(l, parse_directives(directives));
}

bool enabled(std::string_view target, Level level) {
  Logger& l = logger();
  if (static_cast<int>(level) > l.max_level.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(l.mu);
  return static_cast<int>(level) <= static_cast<int>(level_for(l.directives, target));
}

std::string format_record(std::string_view target, Level level, std::string_view message,
                          long long unix_seconds) {
  return fmt::format("[{} {} {}] {}", utc_stamp(unix_seconds), level_name(level), target,
                     indent_continuations(message));
}

void write(std::string_view target, Level level, std::string_view message) {
  Logger& l = logger();
  auto now = std::chrono::system_clock::now();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line;
  std::lock_guard lock(l.mu);
  // The hook gets the plain message, not the formatted line. It runs before the silence check, so
  // it still sees records when standard error is silenced.
  if (l.capture) l.capture(Record{std::string(target), level, std::string(message)});
  if (l.silence_stderr) return;
  if (l.colour) {
    // Same layout as format_record, with the level name wrapped in a colour sequence and a reset.
    line = fmt::format("[{} {}{}\x1b[0m {}] {}\n", utc_stamp(secs), level_colour(level),
                       level_name(level), target, indent_continuations(message));
  } else {
    line = format_record(target, level, message, secs);
    line.push_back('\n');
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void flush() { std::fflush(stderr); }

void set_capture(std::function<void(const Record&)> hook, bool silence_stderr) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  // Silencing needs a hook, so removing the hook always brings back standard error.
  l.silence_stderr = hook && silence_stderr;
  l.capture = std::move(hook);
}

}  // namespace zemti::log
