/*
 * Wraps PCRE2 for the cleanup: `compile` rewrites each `\b`, compiles with UTF and UCP (and
 * caseless when asked), then tries JIT, keeping the compiled code behind a shared pointer that
 * every copy of a Regex shares. Match data and the JIT stack live in thread-local resources rather
 * than in the Regex. `replace_all` is the one scanning loop; the literal and "$N" forms are
 * callbacks over it, and each `Match` views the thread's offset vector only for the length of one
 * callback. Small helpers escape user text, test the first or last code point for a word character
 * and repair UTF-8.
 */
#include "cleanup/regex.hpp"

// Must be defined before including pcre2.h to select the 8-bit code unit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"

namespace zemti::regex {

// Owns the compiled pattern and frees it when the last Regex sharing it goes away.
struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

constexpr const char* kTarget = "zemti_lib::cleanup";
// Room for group 0 plus fifteen capture groups; offsets of higher groups are not reported.
constexpr std::uint32_t kOvectorPairs = 16;

// A negative result means an unknown code or a truncated message, so the bare number is reported
// instead.
std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Per-thread match resources: match data with room for every group the
// cleanup uses, and a JIT stack that can grow well past PCRE2's 32 KiB default.
struct ThreadMatch {
  // Members are created in declaration order before the constructor body; any of them may be null
  // if creation fails.
  pcre2_match_data* data = pcre2_match_data_create(kOvectorPairs, nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  ThreadMatch() {
    // Without both a context and a stack, matching falls back to PCRE2's default JIT stack.
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~ThreadMatch() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    pcre2_match_data_free(data);
  }
  ThreadMatch(const ThreadMatch&) = delete;
  ThreadMatch& operator=(const ThreadMatch&) = delete;
};

ThreadMatch& thread_match() {
  // Created on first use in each thread and destroyed when that thread exits.
  thread_local ThreadMatch tm;
  return tm;
}

const Regex& word_char_at_start() {
  static const Regex re = *Regex::compile(fmt::format("^{}", kWordClass));
  return re;
}
const Regex& word_char_at_end() {
  static const Regex re = *Regex::compile(fmt::format("{}$", kWordClass));
  return re;
}

// Returns 1 at or past the end so the replace loop's position passes `subject.size()` and the loop
// ends.
std::size_t next_char_len(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 1;
  return text::decode_utf8(s, pos).second;
}

}  // namespace

// Group i occupies ovector slots 2i and 2i+1; a group that did not take part has its start set to
// PCRE2_UNSET.
std::string_view Match::group(int i) const {
  if (!has_group(i)) return {};
  return subject_.substr(ov_[2 * i], ov_[2 * i + 1] - ov_[2 * i]);
}

bool Match::has_group(int i) const {
  return i >= 0 && i < pairs_ && ov_[2 * i] != PCRE2_UNSET;
}

// Escape pairs are copied as a unit, so an escaped backslash followed by 'b' is not taken for
// `\b`; inside a class `\b` stays as it is. The boundary holds where exactly one side is a word
// character; at the subject's edges the lookbehind or lookahead sees nothing, e.g. `\bcat\b`
// matches "cat" in "cat." and at the start of the subject.
std::string rewrite_word_boundaries(std::string_view pattern) {
  const std::string boundary = fmt::format("(?:(?<={0})(?!{0})|(?<!{0})(?={0}))", kWordClass);
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      if (n == 'b' && !in_class) {
        out += boundary;
      } else {
        out += c;
        out += n;
      }
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

Result<Regex> Regex::compile(std::string_view pattern, bool caseless) {
  // The limit applies to the pattern as given; the rewritten pattern can be longer, since each
  // `\b` grows into a long lookaround.
  if (pattern.size() > kMaxPatternBytes) {
    return err(fmt::format("pattern of {} bytes exceeds the size limit of {} bytes", pattern.size(),
                           kMaxPatternBytes));
  }
  std::string rewritten = rewrite_word_boundaries(pattern);
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (caseless) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten.data()), rewritten.size(), options,
                                  &error, &offset, nullptr);
  if (!raw) return err(fmt::format("{} at offset {}", error_text(error), offset));
  auto code = std::make_shared<Code>();
  code->code = raw;
  // Without JIT the interpreter still matches correctly, only slower.
  (void)pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE);
  // The source kept is the pattern as given, not the rewritten one.
  return Regex(std::move(code), std::string(pattern));
}

bool Regex::is_match(std::string_view subject) const {
  auto& tm = thread_match();
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_NO_UTF_CHECK, tm.data, tm.context);
  // Any negative result, an error included, counts as no match.
  return rc >= 0;
}

// Each search starts where the last match ended; after an empty match the next try is anchored
// there and must be non-empty, else the position steps one code point ahead. E.g. `x*` with "-" on
// "ab": empty at 0, anchored retry fails, step to 1, empty at 1, step to 2, empty at 2, giving
// "-a-b-".
std::string Regex::replace_all(std::string_view subject, const Replacer& replace, std::size_t* count,
                               bool* failed) const {
  if (failed) *failed = false;
  auto& tm = thread_match();
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // The ovector pointer stays the same for the thread's match data, so it is fetched once and
  // rewritten by each pcre2_match call.
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(tm.data);
  const int pairs = static_cast<int>(pcre2_get_ovector_count(tm.data));

  std::string out;
  std::size_t copied = 0;  // subject bytes already handed to `out`
  std::size_t pos = 0;     // where the next search starts
  std::size_t matches = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    std::uint32_t opts = PCRE2_NO_UTF_CHECK;
    if (after_empty) opts |= PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
    int rc = pcre2_match(code_->code, s, subject.size(), pos, opts, tm.data, tm.context);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (!after_empty) break;
      // No non-empty match where the empty one was: step over one character.
      after_empty = false;
      pos += next_char_len(subject, pos);
      continue;
    }
    if (rc < 0) {
      ZLOG_WARN(kTarget, "Pattern matching stopped, text kept: {}", error_text(rc));
      if (failed) *failed = true;
      // A matching failure returns the subject unchanged even if some replacements were already
      // written.
      return std::string(subject);
    }
    // Reserved only on the first match, so a subject with no match costs one copy and no extra
    // buffer.
    if (out.capacity() == 0) out.reserve(subject.size() + 16);
    std::size_t start = ov[0];
    std::size_t end = ov[1];
    out.append(subject.substr(copied, start - copied));
    // rc == 0 means the ovector was too small for every group, so all its pairs are filled.
    Match m(subject, ov, rc == 0 ? pairs : std::min(rc, pairs));
    // The Match points at the thread's ovector, which the next search overwrites, so it must not
    // outlive the callback.
    replace(m, out);
    copied = end;
    ++matches;
    pos = end;
    after_empty = (start == end);
    // An empty match at the end of the subject is the last possible one; searching again would
    // only loop back to it.
    if (after_empty && pos >= subject.size()) break;
  }
  if (count) *count += matches;
  if (matches == 0) return std::string(subject);
  out.append(subject.substr(copied));
  return out;
}

std::string Regex::replace_all_literal(std::string_view subject, std::string_view replacement,
                                       std::size_t* count, bool* failed) const {
  return replace_all(
      subject, [replacement](const Match&, std::string& out) { out.append(replacement); }, count, failed);
}

std::string Regex::replace_all_expand(std::string_view subject, std::string_view replacement,
                                      std::size_t* count, bool* failed) const {
  return replace_all(
      subject,
      [replacement](const Match& m, std::string& out) {
        // "$$" gives '$', "$12" inserts group 12, and a '$' not followed by a digit is copied as
        // it is; a group that is absent or beyond the ovector inserts nothing.
        for (std::size_t i = 0; i < replacement.size(); ++i) {
          char c = replacement[i];
          if (c == '$' && i + 1 < replacement.size()) {
            if (replacement[i + 1] == '$') {
              out += '$';
              ++i;
              continue;
            }
            std::size_t j = i + 1;
            int group = 0;
            // Digits stop being read once the number reaches 1000, e.g. "$12345" reads group 1234
            // and copies the '5'.
            while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9' && group < 1000) {
              group = group * 10 + (replacement[j] - '0');
              ++j;
            }
            if (j > i + 1) {
              out.append(m.group(group));
              i = j - 1;
              continue;
            }
          }
          out += c;
        }
      },
      count, failed);
}

std::string escape(std::string_view text) {
  // Only ASCII bytes are tested; UTF-8 lead and continuation bytes are never in this set, so
  // multi-byte characters pass through unescaped.
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~/";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool starts_with_word_char(std::string_view s) {
  if (s.empty()) return false;
  // Only the first code point is handed to the anchored pattern, so the test looks at one
  // character.
  return word_char_at_start().is_match(s.substr(0, next_char_len(s, 0)));
}

bool ends_with_word_char(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return word_char_at_end().is_match(s.substr(start));
}

std::string ensure_utf8(std::string_view s) {
  // Returns a copy even when nothing needed repairing.
  if (text::is_valid_utf8(s)) return std::string(s);
  return text::repair_utf8(s);
}

}  // namespace zemti::regex
