/*
 * Converts floats to their shortest decimal double and serializes JSON values compactly or with
 * two-space indentation, replacing invalid UTF-8 instead of throwing.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zemti {

double shortest_f32(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  // One byte is left for the terminator; the shortest text that reads back as the same float, such
  // as "0.1" for 0.1f, is parsed again as a double.
  auto res = std::to_chars(buf, buf + sizeof buf - 1, value);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

namespace {
template <class J>
std::string dump_with(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}
}  // namespace

std::string dump_compact(const json& value) { return dump_with(value, -1); }
std::string dump_compact(const ordered_json& value) { return dump_with(value, -1); }
std::string dump_pretty(const json& value) { return dump_with(value, 2); }
std::string dump_pretty(const ordered_json& value) { return dump_with(value, 2); }

}  // namespace zemti
