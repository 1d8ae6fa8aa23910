/*
 * Folds, compares and trims text byte by byte. The folding functions return new strings, while the
 * trimming ones return views into the caller's text, which must outlive them.
 */
#include "text/ascii.hpp"

#include <algorithm>

namespace skerry::text {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  // The size test must precede substr, as equal needs both ranges to have the same length.
  return text.size() >= prefix.size() &&
         std::ranges::equal(
             text.substr(0, prefix.size()), prefix, {}, [](char c) { return asciiLower(c); },
             [](char c) { return asciiLower(c); });
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  // With equal sizes the prefix is the whole text.
  return a.size() == b.size() && startsWithNoCase(a, b);
}

std::string_view trimBytes(std::string_view text, std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  // For " ab " first is 1 and last is 2, giving length 2.
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

std::string_view trimBytesEnd(std::string_view text, std::string_view set) {
  const size_t last = text.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

}  // namespace skerry::text
