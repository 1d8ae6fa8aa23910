#include "text/trim.hpp"

#include <algorithm>
#include <iterator>

#include "text/quote.hpp"

namespace skerry::text {

namespace {

// The white space of Unicode outside the run U+2000 to U+200A.
constexpr char32_t spaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   ' ',    0x85,
                               0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};

bool isSpace(char32_t r) {
  return (r >= 0x2000 && r <= 0x200a) || std::ranges::find(spaces, r) != std::end(spaces);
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
