#include "cleanup/fillers.hpp"

#include <vector>

#include "cleanup/regex.hpp"
#include "common/text.hpp"

namespace zemti {
namespace {

// A note on the patterns: a match that may start with white space carries a
// lookbehind so that it never starts inside a run of white space. Where the
// run's first character cannot start a match, no later character of the run
// can (the greedy `\s*` reaches the same end of the run), so the matches are
// the same, and a long run of spaces is scanned once instead of once per space.

// Matches starting with a separator («, um»), at the very start, or (rule 4)
// with an end mark before «I mean».
constexpr const char* kFillerPatterns[] = {
    R"((?i)(?:^|,|(?<![\s,])\s)\s*(?:um+|uh+|umm+|uhh+|er+|err+|hmm+|ahh+|mm+hmm+)\b\s*[,.]?\s*)",
    R"((?i)(?:^|,|(?<![\s,])\s)\s*(?:uh\s+huh|mm\s+hmm)\s*[,.]?\s*)",
    R"((?i)(?:^|,|(?<![\s,])\s)\s*you\s+know\s*[,.]?\s*)",
    R"((?i)(?:^|\.|\?|!)\s*I\s+mean\s*[,.]?\s*)",
};

// Each match becomes ", ".
constexpr const char* kHedgePatterns[] = {
    R"((?i)(?<!\s)\s*,\s*like\s*,\s*)",
    R"((?i)(?<!\s)\s*,\s*kind\s+of\s*,\s*)",
    R"((?i)(?<!\s)\s*,\s*sort\s+of\s*,\s*)",
    R"((?i)(?:^|\.|\?|!)\s*basically\s*[,.]?\s+)",
};

std::vector<regex::Regex> compile_list(const auto& patterns) {
  std::vector<regex::Regex> out;
  for (const char* p : patterns) {
    auto re = regex::Regex::compile(p);
    if (re) out.push_back(std::move(*re));
  }
  return out;
}

const std::vector<regex::Regex>& filler_rules() {
  static const auto rules = compile_list(kFillerPatterns);
  return rules;
}
const std::vector<regex::Regex>& hedge_rules() {
  static const auto rules = compile_list(kHedgePatterns);
  return rules;
}

struct Tidy {
  regex::Regex re;
  const char* replacement;
};

const std::vector<Tidy>& tidy_rules() {
  static const std::vector<Tidy> rules = [] {
    // A run of commas with white space between them becomes one comma; white
    // space before a mark goes; runs of spaces or tabs become one space; a
    // comma or semicolon opening the text goes. The run of commas repeats
    // possessively: nothing follows it, so no backtracking is ever needed.
    const std::pair<const char*, const char*> table[] = {
        {R"((?<!\s)\s*,\s*,(?:\s*,)*+)", ","},
        {R"((?<!\s)\s+([,.!?;:]))", "$1"},
        {R"([ \t]{2,})", " "},
        {R"(^\s*[,;]\s*)", ""},
    };
    std::vector<Tidy> out;
    for (const auto& [pattern, replacement] : table) {
      auto re = regex::Regex::compile(pattern);
      if (re) out.push_back({std::move(*re), replacement});
    }
    return out;
  }();
  return rules;
}

bool starts_with_separator(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == ',') return true;
  return text::is_white_space(text::decode_utf8(s, 0).first);
}

}  // namespace

namespace detail {

FillerResult remove_fillers_utf8(std::string_view input) {
  FillerResult r;
  std::string cur(input);
  for (const auto& rule : filler_rules()) {
    cur = rule.replace_all(
        cur,
        [](const regex::Match& m, std::string& out) {
          if (starts_with_separator(m.str())) {
            out += ' ';  // the words on both sides stay apart
          } else if (m.start() == 0) {
            // the filler opened the text: nothing remains
          } else {
            // «fine. I mean it»: the end mark stays, followed by one space.
            out += m.str().front();
            out += ' ';
          }
        },
        &r.removed);
  }
  for (const auto& rule : hedge_rules()) cur = rule.replace_all_literal(cur, ", ", &r.removed);
  for (const auto& t : tidy_rules()) cur = t.re.replace_all_expand(cur, t.replacement);
  r.text = std::string(text::trim(cur));
  return r;
}

}  // namespace detail

FillerResult remove_fillers(std::string_view text) {
  return detail::remove_fillers_utf8(regex::ensure_utf8(text));
}

}  // namespace zemti
