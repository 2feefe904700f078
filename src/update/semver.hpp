#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-pre.release][+build]): strict parsing
// and precedence.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemti {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers; empty for a release
  std::string build;                     // metadata; plays no part in precedence

  // Nothing unless the whole text is one valid version (no leading "v", no
  // blanks, no leading zeros in numbers).
  static std::optional<SemVer> parse(std::string_view text);
};

// Precedence: numbers first; a pre-release ranks below its release; build
// metadata is ignored.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }

}  // namespace zemti
