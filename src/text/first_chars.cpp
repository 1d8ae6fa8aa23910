/*
 * Cuts UTF-8 text to a character or byte budget; the results are views into the caller's text.
 */
#include "text/first_chars.hpp"

#include "text/quote.hpp"

namespace skerry::text {

std::string_view firstChars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes belong to the character before them.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Cutting at the next character's first byte keeps all continuation bytes of the last one
    // counted.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string_view firstBytes(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto rune = decodeRune(text.substr(at));
    if (at + static_cast<std::size_t>(rune.length) > limit) break;
    at += static_cast<std::size_t>(rune.length);
  }
  return text.substr(0, at);
}

}  // namespace skerry::text
