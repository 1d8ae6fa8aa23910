/*
 * Trims Unicode white space by decoding one character at a time, first from the front, then from
 * the back. The result is a view into the caller's text.
 */
#include "text/trim.hpp"

#include "text/quote.hpp"

namespace skerry::text {

namespace {

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just outside this range and is kept.
      return r >= 0x2000 && r <= 0x200a;
  }
}

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune d = decodeRune(text);
    // An invalid byte counts as content and ends the trimming.
    if (!d.valid || !isSpace(d.rune)) break;
    text.remove_prefix(static_cast<size_t>(d.length));
  }
  while (!text.empty()) {
    // Step back to the first byte of the last sequence; at most four bytes.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && isContinuation(text[start])) --start;
    const DecodedRune d = decodeRune(text.substr(start));
    // The sequence must reach the end exactly. In "a" followed by a stray 0x80, the step back
    // lands on "a", whose length 1 falls short, so trimming stops.
    if (!d.valid || start + static_cast<size_t>(d.length) != text.size() || !isSpace(d.rune)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace skerry::text
