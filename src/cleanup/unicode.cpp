/*
 * Answers Unicode property questions and builds full upper-case forms for single code points.
 * ASCII is handled inline. Other characters go to an anchored property regex, or, for
 * upper-casing, through three steps tried in order: the table of multi-character mappings, the
 * iota-subscript range, and finally the C library's one-to-one towupper_l under a UTF-8 locale.
 */
#include "cleanup/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>

#include "cleanup/regex.hpp"
#include "common/text.hpp"

namespace zemti::unicode {
namespace {

// Encodes cp as UTF-8 and matches it against a regex anchored at both ends, so the single
// character must match on its own.
bool char_matches(const regex::Regex& re, char32_t cp) {
  std::string s;
  text::append_utf8(s, cp);
  return re.is_match(s);
}

// Characters whose upper-case form is more than one character.
struct Special {
  char32_t cp;
  // Up to three code points, padded with zeros; append_upper skips the zero entries.
  char32_t upper[3];
};
// Searched linearly by append_upper before the locale mapping, since towupper_l can only give one
// code point back.
constexpr std::array<Special, 38> kSpecial{{
    {0x00DF, {0x0053, 0x0053}},          {0x0149, {0x02BC, 0x004E}},
    {0x01F0, {0x004A, 0x030C}},          {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}},  {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}},          {0x1E97, {0x0054, 0x0308}},
    {0x1E98, {0x0057, 0x030A}},          {0x1E99, {0x0059, 0x030A}},
    {0x1E9A, {0x0041, 0x02BE}},          {0x1F50, {0x03A5, 0x0313}},
    {0x1FB2, {0x1FBA, 0x0399}},          {0x1FB3, {0x0391, 0x0399}},
    {0x1FB4, {0x0386, 0x0399}},          {0x1FB6, {0x0391, 0x0342}},
    {0x1FBC, {0x0391, 0x0399}},          {0x1FC2, {0x1FCA, 0x0399}},
    {0x1FC3, {0x0397, 0x0399}},          {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}},          {0x1FCC, {0x0397, 0x0399}},
    {0x1FD6, {0x0399, 0x0342}},          {0x1FE6, {0x03A5, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}},          {0x1FF3, {0x03A9, 0x0399}},
    {0x1FF4, {0x038F, 0x0399}},          {0x1FF6, {0x03A9, 0x0342}},
    {0x1FFC, {0x03A9, 0x0399}},          {0xFB00, {0x0046, 0x0046}},
    {0xFB01, {0x0046, 0x0049}},          {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}},  {0xFB04, {0x0046, 0x0046, 0x004C}},
    {0xFB05, {0x0053, 0x0054}},          {0xFB06, {0x0053, 0x0054}},
    {0xFB13, {0x0544, 0x0546}},          {0xFB14, {0x0544, 0x0535}},
}};

// Created once on first use. newlocale gives (locale_t)0 when that locale is missing, and
// append_upper then keeps the code point unchanged.
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool is_uppercase(char32_t cp) {
  // ASCII is answered without the regex.
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  // Compiled once, on the first non-ASCII call; later calls reuse it.
  static const regex::Regex re = *regex::Regex::compile(R"(^\p{Uppercase}$)");
  return char_matches(re, cp);
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9');
  static const regex::Regex re = *regex::Regex::compile(R"(^[\p{Alphabetic}\p{N}]$)");
  return char_matches(re, cp);
}

void append_upper(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    // Lower-case ASCII letters are shifted by 'A' - 'a'; every other byte below 0x80 is copied as
    // is.
    out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp);
    return;
  }
  auto it = std::find_if(kSpecial.begin(), kSpecial.end(), [cp](const Special& s) { return s.cp == cp; });
  if (it != kSpecial.end()) {
    for (char32_t u : it->upper) {
      if (u) text::append_utf8(out, u);
    }
    return;
  }
  // The iota-subscript Greek letters: the capital without it, then IOTA.
  if (cp >= 0x1F80 && cp <= 0x1FAF) {
    static constexpr char32_t kBase[] = {0x1F08, 0x1F28, 0x1F68};
    // Each block of 16 has one base capital and the low three bits pick the variant. For example,
    // 0x1F95 gives (0x1F95 - 0x1F80) / 16 = 1, so kBase[1] 0x1F28 plus 5 is 0x1F2D, followed by
    // 0x0399.
    text::append_utf8(out, kBase[(cp - 0x1F80) / 16] + (cp & 7));
    text::append_utf8(out, 0x0399);
    return;
  }
  locale_t loc = utf8_locale();
  // When the locale has no mapping, towupper_l hands the code point back unchanged.
  char32_t up = loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc)) : cp;
  text::append_utf8(out, up);
}

}  // namespace zemti::unicode
