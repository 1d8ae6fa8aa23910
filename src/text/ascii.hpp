#pragma once

#include <string>
#include <string_view>

// Byte-wise ASCII helpers for protocol text (HTTP header values, HTML and CSS
// syntax, SQL keywords): letters outside ASCII are never folded, whatever the
// locale.
namespace skerry::text {

// C's isspace in the "C" locale.
inline constexpr std::string_view asciiSpace = " \t\n\v\f\r";
// The optional white space of HTTP header syntax.
inline constexpr std::string_view ows = " \t";
// The white space of HTML and CSS syntax.
inline constexpr std::string_view htmlSpace = " \t\n\f\r";

constexpr bool isAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);

bool equalsNoCase(std::string_view a, std::string_view b);
bool startsWithNoCase(std::string_view text, std::string_view prefix);

// The text without the bytes of `set` at either end, or at its end only.
std::string_view trimBytes(std::string_view text, std::string_view set);
std::string_view trimBytesEnd(std::string_view text, std::string_view set);

}  // namespace skerry::text
