#include "log/client_text.hpp"

#include <iterator>

#include <fmt/format.h>

#include "text/quote.hpp"

namespace skerry::log {

namespace {

// The length of the longest prefix of at most `limit` bytes that ends
// between two sequences; an invalid byte counts as one of its own.
size_t cutPoint(std::string_view text, size_t limit) {
  size_t at = 0;
  while (at < text.size()) {
    const auto rune = text::decodeRune(text.substr(at));
    if (at + static_cast<size_t>(rune.length) > limit) break;
    at += static_cast<size_t>(rune.length);
  }
  return at;
}

std::string cut(std::string_view text) {
  std::string out(text.substr(0, cutPoint(text, ClientText::limit)));
  fmt::format_to(std::back_inserter(out), "...(cut from {} bytes)", text.size());
  return out;
}

}  // namespace

ClientText::ClientText(std::string_view text)
    : text_(text.size() > limit ? cut(text) : std::string(text)) {}

ClientText::ClientText(std::string&& text)
    : text_(text.size() > limit ? cut(text) : std::move(text)) {}

}  // namespace skerry::log
