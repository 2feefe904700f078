/*
 * Turns an X DISPLAY string into a file-name part. The screen is dropped, local-socket spellings
 * collapse to "_" plus the number, and remote hosts are kept but made file-safe.
 */
#include "common/display_name.hpp"

#include <algorithm>
#include <cctype>

namespace zemti {
namespace {

std::string file_safe(std::string_view text) {
  std::string out;
  // Bytes outside ASCII letters, digits, "." and "-" become "_", so "/" in "tcp/host" becomes
  // "tcp_host".
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string display_key(std::string_view display) {
  if (display.empty()) return "none";
  // [protocol/][host]:number[.screen]
  const auto colon = display.rfind(':');
  // With no colon, the whole text is only made file-safe.
  if (colon == std::string_view::npos) return file_safe(display);
  std::string_view number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  std::string_view host = display.substr(0, colon);
  // A non-numeric display part keeps the text up to it: ":abc.0" gives file_safe(":abc") = "_abc".
  if (!all_digits(number)) return file_safe(display.substr(0, colon + 1 + number.size()));
  if (host.ends_with(':')) host.remove_suffix(1);  // "host::0", the DECnet form
  std::string_view protocol;
  // A slash at index 0 is not taken as a protocol separator. "/:1" keeps host "/" and yields
  // "__1".
  if (const auto slash = host.find('/'); slash != std::string_view::npos && slash > 0) {
    protocol = host.substr(0, slash);
    host = host.substr(slash + 1);
  }
  const bool local =
      protocol == "unix" || protocol == "local" || (protocol.empty() && (host.empty() || host == "unix"));
  if (local) return "_" + std::string(number);
  const std::string where = protocol.empty() ? std::string(host) : std::string(protocol) + "/" + std::string(host);
  return file_safe(where) + "_" + std::string(number);
}

}  // namespace zemti
