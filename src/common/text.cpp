/*
 * Decodes UTF-8 one code point at a time through decode_utf8, and every other routine here builds
 * on it. Trimming walks code points from either end and tests each with is_white_space. Validation
 * and repair treat a U+FFFD of length 1 on a byte at or above 0x80 as an invalid byte.
 * Lower-casing maps each code point and re-encodes it with append_utf8. A real U+FFFD in the input
 * decodes with length 3, so it is never taken for an invalid byte.
 */
#include "common/text.hpp"

#include <locale.h>
#include <wctype.h>

namespace zemti::text {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// `pos` must be below `s.size()`. Each failure yields U+FFFD with length 1, so callers step one
// byte and resynchronise: a bad lead byte, a truncated sequence or a non-continuation byte. So do
// an overlong form (0xC0 0x80 decodes to 0, below `min` 0x80), a surrogate, or a value above
// 0x10FFFF.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t pos) {
  constexpr std::pair<char32_t, std::size_t> bad{0xFFFD, 1};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  if (c < 0x80) return {c, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (pos + len > s.size()) return bad;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b(pos + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, len};
}

// Picks 1 to 4 bytes by range. For example U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = decode_utf8(s, i);
    if (!is_white_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // If the bytes from `start` do not decode to exactly `end`, trimming stops there and the bytes
    // stay. This happens with a stray continuation byte or a broken sequence, since at most three
    // continuation bytes are skipped back.
    auto [cp, len] = decode_utf8(s, start);
    if (start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Compares lengths: any trimmed byte means the text ended in white space.
bool ends_with_white_space(std::string_view s) { return trim_end(s).size() != s.size(); }

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_utf8(s, i);
    // ASCII never decodes to a one-byte U+FFFD, so only a high byte that starts no valid sequence
    // makes the text invalid.
    if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += len;
  }
  return true;
}

std::string to_lower(std::string_view s) {
  // A UTF-8 locale object of our own: the process locale is never changed.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_utf8(s, i);
    i += len;
    // U+0130 lower-cases to 'i' plus U+0307, which a single towlower_l result cannot express.
    if (cp == 0x130) {  // the one lower-case mapping that is two characters
      out.append("i\u0307");
      continue;
    }
    // ASCII is mapped directly, without the locale.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
      continue;
    }
    // If newlocale failed, non-ASCII code points pass through unchanged. Invalid bytes arrive here
    // as U+FFFD and come out as its three-byte encoding.
    append_utf8(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp);
  }
  return out;
}

std::string repair_utf8(std::string_view s) {
  // Valid input is copied as is, skipping the byte-by-byte rebuild.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_utf8(s, i);
    if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace zemti::text
