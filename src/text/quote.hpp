#pragma once

#include <string>
#include <string_view>

namespace skerry::text {

// Appends text in double quotes with backslash escapes: quotes, backslashes,
// control and other non-printable characters are escaped, invalid UTF-8
// bytes become \x escapes, printable non-ASCII characters stay as they are.
void appendQuoted(std::string& out, std::string_view text);

inline std::string quote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// its length, or -1 and length 1 for an invalid sequence.
struct DecodedRune {
  char32_t rune;
  int length;
  bool valid;
};
DecodedRune decodeRune(std::string_view s);

// Printable in the sense of letters, marks, numbers, punctuation, symbols
// and the ASCII space; spacing, format and private-use characters are not.
bool isPrintable(char32_t r);

void appendRune(std::string& out, char32_t r);

}  // namespace skerry::text
