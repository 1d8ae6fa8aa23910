/*
 * Parses and names the small values in HTTP headers; malformed input yields a neutral result (0,
 * none or empty) rather than an error.
 */
#include "web/http/http_token.hpp"

#include <charconv>

namespace skerry::text {

double qValue(std::string_view text) {
  double q = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q);
  // The whole text must be the number: "0.5x" and "1.5" both give 0.
  return ec == std::errc() && end == text.data() + text.size() && q >= 0 && q <= 1 ? q : 0;
}

std::string_view trimAsciiSpace(std::string_view text) {
  return trimBytes(text, asciiSpace);
}

std::string_view trimHeader(std::string_view text) {
  return trimBytes(text, " \t\r\n");
}

// Stops at the first match: "br, gzip;q=0.8, deflate" chooses deflate, since the second element is
// not exactly "gzip".
Encoding chooseEncoding(std::string_view acceptEncoding, Trim trim) {
  Encoding chosen = Encoding::none;
  forEachListItem(acceptEncoding, [&](std::string_view element) {
    const std::string_view token = trim(element);
    if (token == "gzip") chosen = Encoding::gzip;
    if (token == "deflate") chosen = Encoding::deflate;
    return chosen == Encoding::none;
  });
  return chosen;
}

std::string_view encodingName(Encoding e) {
  switch (e) {
    case Encoding::gzip:
      return "gzip";
    case Encoding::deflate:
      return "deflate";
    case Encoding::none:
      break;
  }
  return {};
}

}  // namespace skerry::text
