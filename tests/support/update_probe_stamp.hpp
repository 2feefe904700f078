#pragma once
// The version stamp of the updater tests' probe program: a marker followed by
// the version text, NUL-padded, inside the executable file.
#include <string>
#include <string_view>

// Two halves, so that only the stamp itself holds the whole marker.
#define ZEMTI_PROBE_STAMP \
  "@@zemti-probe-"        \
  "version@@"

namespace zemti::testing {

inline std::size_t probe_stamp_at(std::string_view file) {
  const std::string marker = std::string("@@zemti-probe-") + "version@@";
  auto at = file.find(marker);
  return at == std::string_view::npos ? at : at + marker.size();
}

inline std::string probe_version(std::string_view file) {
  auto at = probe_stamp_at(file);
  if (at == std::string_view::npos) return {};
  auto end = file.find('\0', at);
  return std::string(file.substr(at, end - at));
}

// A copy of the probe's file that reports `version` (at most 20 characters).
inline std::string with_probe_version(std::string file, std::string_view version) {
  auto at = probe_stamp_at(file);
  if (at == std::string::npos || version.size() > 20) return {};
  file.replace(at, version.size(), version);
  file[at + version.size()] = '\0';
  return file;
}

}  // namespace zemti::testing
