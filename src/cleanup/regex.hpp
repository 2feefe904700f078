#pragma once
// A small regular-expression layer over PCRE2 (UTF + UCP, JIT) for the text
// cleanup: compile once, replace-all with a callback or a literal text, and an
// escape helper for user text.
//
// Semantics the cleanup relies on: leftmost-first alternation, greedy
// quantifiers, `^` only at the start of the subject, `\s` any Unicode
// White_Space character, `(?i)` with Unicode simple case folding. `\b` is a
// Unicode word boundary where word characters are the alphabetic characters,
// marks (combining marks included), decimal digits, connector punctuation and
// the joiners; PCRE2's own `\b` leaves marks out, so the pattern compiler
// rewrites every `\b` into lookarounds over that class.
//
// Subjects must be valid UTF-8: matching skips PCRE2's per-call UTF check so a
// replace-all stays linear. Use `ensure_utf8` on text from outside first.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zemti::regex {

// Patterns longer than this (in bytes) fail to compile; PCRE2's own limit on
// the compiled size applies as well.
inline constexpr std::size_t kMaxPatternBytes = 64 * 1024;

// The word-character class used for `\b`.
inline constexpr std::string_view kWordClass =
    "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";

// One match handed to a replacement callback.
class Match {
 public:
  Match(std::string_view subject, const std::size_t* ovector, int pairs)
      : subject_(subject), ov_(ovector), pairs_(pairs) {}
  std::string_view str() const { return group(0); }
  std::size_t start() const { return ov_[0]; }
  std::size_t end() const { return ov_[1]; }
  // The text of group `i`, empty when it did not take part in the match.
  std::string_view group(int i) const;
  bool has_group(int i) const;
  std::string_view subject() const { return subject_; }

 private:
  std::string_view subject_;
  const std::size_t* ov_;
  int pairs_;
};

using Replacer = std::function<void(const Match&, std::string& out)>;

class Regex {
 public:
  // Compiles `pattern` (after rewriting `\b`). `caseless` switches on
  // case-insensitive matching for the whole pattern.
  static Result<Regex> compile(std::string_view pattern, bool caseless = false);

  // Replaces every non-overlapping match, scanning left to right over the
  // original subject; `replace` appends each replacement to `out`. When the
  // matcher fails (a resource limit), the subject comes back unchanged and
  // `failed` (when given) is set. `count` (when given) grows per match.
  std::string replace_all(std::string_view subject, const Replacer& replace, std::size_t* count = nullptr,
                          bool* failed = nullptr) const;
  // Replaces every match by `replacement`, inserted literally.
  std::string replace_all_literal(std::string_view subject, std::string_view replacement,
                                  std::size_t* count = nullptr, bool* failed = nullptr) const;
  // Replaces every match by `replacement`, where "$N" inserts group N.
  std::string replace_all_expand(std::string_view subject, std::string_view replacement,
                                 std::size_t* count = nullptr, bool* failed = nullptr) const;

  // True when the pattern matches somewhere in `subject`.
  bool is_match(std::string_view subject) const;

  const std::string& pattern() const { return source_; }

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code, std::string source)
      : code_(std::move(code)), source_(std::move(source)) {}
  std::shared_ptr<const Code> code_;
  std::string source_;
};

// Puts a backslash before every ASCII character that has a meaning in the
// pattern syntax, so the result matches `text` literally.
std::string escape(std::string_view text);

// Rewrites each `\b` outside a character class into lookarounds over
// kWordClass; everything else is copied as it is.
std::string rewrite_word_boundaries(std::string_view pattern);

// True when the first code point of `s` is a word character (kWordClass).
bool starts_with_word_char(std::string_view s);
// True when the last code point of `s` is a word character.
bool ends_with_word_char(std::string_view s);

// The text itself when it is valid UTF-8, else a copy with every invalid
// sequence replaced by U+FFFD.
std::string ensure_utf8(std::string_view s);

}  // namespace zemti::regex
