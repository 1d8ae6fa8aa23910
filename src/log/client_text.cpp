/*
 * Stores a text whole up to the limit; a longer one is cut and ends with a note of its original
 * size.
 */
#include "log/client_text.hpp"

#include <iterator>

#include <fmt/format.h>

#include "text/first_chars.hpp"

namespace skerry::log {

namespace {

std::string cut(std::string_view text) {
  // The note comes on top of the limit.
  std::string out(text::firstBytes(text, ClientText::limit));
  fmt::format_to(std::back_inserter(out), "...(cut from {} bytes)", text.size());
  return out;
}

}  // namespace

ClientText::ClientText(std::string_view text)
    : text_(text.size() > limit ? cut(text) : std::string(text)) {}

ClientText::ClientText(std::string&& text)
    : text_(text.size() > limit ? cut(text) : std::move(text)) {}

}  // namespace skerry::log
