#include "cleanup/output_limit.hpp"

namespace zemti {

std::size_t cleanup_output_limit(std::size_t input_bytes) {
  return std::max(kCleanupOutputFloor, kCleanupOutputFactor * input_bytes);
}

std::optional<std::string> replace_within(const regex::Regex& re, std::string_view subject,
                                          std::string_view replacement, std::size_t limit) {
  // Matching goes on to the end either way (linear in the subject); only the
  // replacements stop being written once the bound is passed.
  bool over = false;
  std::string out = re.replace_all(subject, [&](const regex::Match&, std::string& o) {
    if (over) return;
    if (o.size() + replacement.size() > limit) {
      over = true;
      return;
    }
    o.append(replacement);
  });
  if (over || out.size() > limit) return std::nullopt;
  return out;
}

}  // namespace zemti
