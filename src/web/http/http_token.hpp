#pragma once

#include <string_view>
#include <utility>

#include "text/ascii.hpp"

// Tokens of HTTP header values, shared by every part of the daemon that
// reads or answers HTTP.
namespace skerry::text {

// Calls `item` with each comma-separated element of a list, untrimmed, in
// order, until it returns false. Empty elements between commas are passed
// on; a list that ends with a comma has no empty last element.
template <class Item>
void forEachListItem(std::string_view list, Item&& item) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (!item(list.substr(0, comma)) || comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// A quality value ("q" parameter): its number from 0 to 1, or 0 when it is
// malformed or out of range.
double qValue(std::string_view text);

// Whether a reply with this status may carry a body.
constexpr bool bodyAllowed(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

enum class Encoding { none, gzip, deflate };

using Trim = std::string_view (*)(std::string_view);

std::string_view trimAsciiSpace(std::string_view text);
// Optional white space and line ends, as a header value handed over
// unparsed may still hold them.
std::string_view trimHeader(std::string_view text);

// The first element of an Accept-Encoding value that is exactly "gzip" or
// "deflate" once trimmed; an element with parameters chooses nothing.
Encoding chooseEncoding(std::string_view acceptEncoding, Trim trim = trimAsciiSpace);

// "gzip", "deflate", or empty for none.
std::string_view encodingName(Encoding e);

}  // namespace skerry::text
