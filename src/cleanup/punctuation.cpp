/*
 * Cleans up dictated text in a fixed order of regex passes over the trimmed, UTF-8-checked input:
 * it removes space before marks, collapses spaces and runs of end marks, restores contraction
 * apostrophes, capitalises «i» and each sentence start, then the first character, and adds a final
 * full stop. All patterns are compiled once into function-local statics (`fixed` and
 * `contractions`) and reused by every call. Each pass reads the whole output of the one before, so
 * the order matters.
 */
#include "cleanup/punctuation.hpp"

#include <vector>

#include "cleanup/regex.hpp"
#include "cleanup/unicode.hpp"
#include "common/text.hpp"

namespace zemti {
namespace {

struct Fixed {
  regex::Regex space_before_mark;  // white space before , . ! ? ; :
  regex::Regex space_run;          // two or more spaces or tabs
  regex::Regex end_mark_run;       // two or more end marks
  regex::Regex lone_i;
  regex::Regex i_apostrophe;
  regex::Regex sentence_start;  // end mark, white space, lower-case letter
};

// Every pattern is dereferenced without a check, so each of these must compile.
const Fixed& fixed() {
  // See fillers.cpp for the lookbehind that keeps long runs of white space
  // linear; the run of end marks keeps only its last mark, taken from the
  // match itself instead of a repeated group.
  static const Fixed f{
      *regex::Regex::compile(R"((?<!\s)\s+([,.!?;:]))"),
      *regex::Regex::compile(R"([ \t]{2,})"),
      *regex::Regex::compile(R"([.!?]{2,})"),
      *regex::Regex::compile(R"(\bi\b)"),
      *regex::Regex::compile(R"(\bi('[a-z]+)\b)"),
      *regex::Regex::compile(R"(([.!?])\s+([a-z]))"),
  };
  return f;
}

struct Contraction {
  regex::Regex re;
  std::string replacement;
};

// Rows are case-sensitive, so "Dont" is not matched; a row whose pattern fails to compile is left
// out of the table, and rows run in table order.
const std::vector<Contraction>& contractions() {
  static const std::vector<Contraction> table = [] {
    const std::pair<const char*, const char*> rows[] = {
        {R"(\bdont\b)", "don't"},       {R"(\bdoesnt\b)", "doesn't"},   {R"(\bdidnt\b)", "didn't"},
        {R"(\bcant\b)", "can't"},       {R"(\bcouldnt\b)", "couldn't"}, {R"(\bwouldnt\b)", "wouldn't"},
        {R"(\bshouldnt\b)", "shouldn't"}, {R"(\bwont\b)", "won't"},     {R"(\bisnt\b)", "isn't"},
        {R"(\barent\b)", "aren't"},     {R"(\bwasnt\b)", "wasn't"},     {R"(\bwerent\b)", "weren't"},
        {R"(\bhasnt\b)", "hasn't"},     {R"(\bhavent\b)", "haven't"},   {R"(\bhadnt\b)", "hadn't"},
        {R"(\bIm\b)", "I'm"},           {R"(\bIve\b)", "I've"},         {R"(\bIll\b)", "I'll"},
        {R"(\bId\b)", "I'd"},           {R"(\bits\sa\b)", "it's a"},    {R"(\bthats\b)", "that's"},
        {R"(\btheres\b)", "there's"},   {R"(\bwheres\b)", "where's"},   {R"(\bhows\b)", "how's"},
        {R"(\bwhos\b)", "who's"},       {R"(\blets\b)", "let's"},
    };
    std::vector<Contraction> out;
    for (const auto& [pattern, replacement] : rows) {
      auto re = regex::Regex::compile(pattern);
      if (re) out.push_back({std::move(*re), replacement});
    }
    return out;
  }();
  return table;
}

// The first character of `s` in its full upper-case mapping, then the rest.
std::string capitalise_first(std::string_view s) {
  // `len` is the byte length of the first code point; the upper-case mapping may be longer, so the
  // reserve only leaves two spare bytes.
  if (s.empty()) return {};
  auto [cp, len] = text::decode_utf8(s, 0);
  std::string out;
  out.reserve(s.size() + 2);
  unicode::append_upper(out, cp);
  out.append(s.substr(len));
  return out;
}

// Steps back over at most three UTF-8 continuation bytes to reach the start of the last code
// point, e.g. for "café" it moves from the 0xA9 byte back to the 0xC3 lead byte.
bool last_is_alphanumeric(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return unicode::is_alphanumeric(text::decode_utf8(s, start).first);
}

}  // namespace

namespace detail {

std::string fix_punctuation_utf8(std::string_view input) {
  std::string_view trimmed = text::trim(input);
  // Blank or all-white input returns empty, so no full stop is added to nothing.
  if (trimmed.empty()) return {};
  const Fixed& f = fixed();
  // The lookbehind makes a match start only at the first white character of a run, e.g. "wait  ,
  // what" becomes "wait, what".
  std::string cur = f.space_before_mark.replace_all_expand(trimmed, "$1");
  cur = f.space_run.replace_all_literal(cur, " ");
  // Keeps only the last mark of a run: "Really?!" becomes "Really!".
  cur = f.end_mark_run.replace_all(cur, [](const regex::Match& m, std::string& out) { out += m.str().back(); });
  for (const auto& c : contractions()) {
    cur = c.re.replace_all(cur, [&c](const regex::Match& m, std::string& out) {
      auto first = text::decode_utf8(m.str(), 0).first;
      // An upper-case first code point in the match gives a capitalised replacement, so the
      // matched word keeps its leading capital.
      if (unicode::is_uppercase(first)) {
        out += capitalise_first(c.replacement);
      } else {
        out += c.replacement;
      }
    });
  }
  cur = f.lone_i.replace_all_literal(cur, "I");
  cur = f.i_apostrophe.replace_all(cur, [](const regex::Match& m, std::string& out) {
    out += 'I';
    out.append(m.group(1));
  });
  // Any white run after an end mark becomes one space, so "ok.\nnext" becomes "ok. Next"; group 2
  // is an ASCII a–z letter, so shifting by 'A' - 'a' gives its capital.
  cur = f.sentence_start.replace_all(cur, [](const regex::Match& m, std::string& out) {
    out.append(m.group(1));
    out += ' ';
    out += static_cast<char>(m.group(2).front() - 'a' + 'A');
  });
  cur = capitalise_first(cur);
  // "done" becomes "Done." while "done?" or "done)" stays as it is.
  if (last_is_alphanumeric(cur)) cur += '.';
  return cur;
}

}  // namespace detail

// The regex layer skips PCRE2's UTF check, so invalid bytes must be replaced with U+FFFD before
// any pass runs.
std::string fix_punctuation(std::string_view text) {
  return detail::fix_punctuation_utf8(regex::ensure_utf8(text));
}

}  // namespace zemti
