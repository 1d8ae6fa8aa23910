/*
 * Decodes and encodes UTF-8 and writes text in quoted form. Quoting takes one sequence at a time:
 * the decoder gives its code point and length, the printable test decides whether the original
 * bytes are copied or an escape is written, and the length moves the text on.
 */
#include "text/quote.hpp"

#include <array>

namespace skerry::text {

namespace {

constexpr std::string_view hexDigits = "0123456789abcdef";

// Writes exactly `digits` digits, highest first and padded with zeros: 7 with four digits gives
// "0007".
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += hexDigits[(value >> shift) & 0xf];
}

struct Range {
  char32_t lo;
  char32_t hi;
};

// Code points outside the letter, mark, number, punctuation and symbol
// categories that are assigned and likely to occur in practice.
constexpr std::array<Range, 16> notPrintable{{
    {0x0080, 0x00a0},
    {0x00ad, 0x00ad},
    {0x0600, 0x0605},
    {0x061c, 0x061c},
    {0x1680, 0x1680},
    {0x180e, 0x180e},
    {0x2000, 0x200f},
    {0x2028, 0x202f},
    {0x205f, 0x206f},
    {0x3000, 0x3000},
    {0xd800, 0xf8ff},
    {0xfeff, 0xfeff},
    {0xfff9, 0xfffb},
    {0xfffe, 0xffff},
    {0xe0000, 0xe007f},
    {0xf0000, 0x10ffff},
}};

}  // namespace

DecodedRune decodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Only empty input gives length 0; a caller that advances by the length must test for it, or it
  // would loop forever.
  if (s.empty()) return {0, 0, false};
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  int len = 0;
  char32_t r = 0;
  // The smallest code point that needs this length; anything below it is an overlong form.
  char32_t min = 0;
  // 0xc0 and 0xc1 could only start overlong forms, so the range begins at 0xc2.
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    len = 2, r = c0 & 0x1f, min = 0x80;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    len = 3, r = c0 & 0x0f, min = 0x800;
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    len = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {0xfffd, 1, false};
  }
  // A cut-off sequence has length 1 like other invalid input, so decoding resumes at the very next
  // byte.
  if (s.size() < static_cast<size_t>(len)) return {0xfffd, 1, false};
  for (int i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return {0xfffd, 1, false};
    // Each continuation byte adds six bits: e2 82 ac gives 2, then 0x82, then 0x20ac.
    r = (r << 6) | (b(i) & 0x3f);
  }
  // e0 80 80 decodes to 0 and fails against min; surrogates and values above 0x10ffff are not
  // valid in UTF-8 either.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {0xfffd, 1, false};
  return {r, len, true};
}

bool isPrintable(char32_t r) {
  // ASCII is settled here, as the table starts at 0x80.
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  for (const auto& range : notPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

// Does not check its argument: a surrogate would be encoded as three bytes that decodeRune
// refuses.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    // Plain ASCII, the common case, needs no decoding.
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    const DecodedRune d = decodeRune(text);
    if (!d.valid) {
      out += "\\x";
      // Escapes the raw byte, since the rune of an invalid sequence is just the replacement
      // character. A real U+FFFD in the text is valid and is copied as it is.
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (isPrintable(d.rune)) {
      out.append(text.substr(0, static_cast<size_t>(d.length)));
    } else {
      switch (d.rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (d.rune < 0x20 || d.rune == 0x7f) {
            out += "\\x";
            appendHex(out, d.rune, 2);
          } else if (d.rune < 0x10000) {
            out += "\\u";
            appendHex(out, d.rune, 4);
          } else {
            out += "\\U";
            appendHex(out, d.rune, 8);
          }
      }
    }
    text.remove_prefix(static_cast<size_t>(d.length));
  }
  out += '"';
}

}  // namespace skerry::text
