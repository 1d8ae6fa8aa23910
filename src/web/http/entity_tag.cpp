/*
 * Makes entity tags from file contents and compares them with those in request headers.
 * matchTagList repeatedly hands the front of the header to scanTag, which splits off one tag and
 * returns the remainder, and leaves the comparison to the function its caller passes. Scanned tags
 * are views into the header, so its text must outlive them.
 */
#include "web/http/entity_tag.hpp"

#include <sodium.h>
#include "web/http/http_token.hpp"

namespace skerry::web {

namespace {

bool isWeak(std::string_view tag) {
  return tag.starts_with("W/");
}

}  // namespace

std::string entityTag(std::string_view bytes) {
  // Picks the fast implementations; hashing works, if slower, without it.
  [[maybe_unused]] static const int ready = sodium_init();
  unsigned char hash[crypto_generichash_BYTES];
  static_assert(crypto_generichash_BYTES == 32);
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  // The length includes the terminating zero, which lets the array be appended as a C string
  // below.
  char base64[sodium_base64_ENCODED_LEN(sizeof hash, variant)];
  sodium_bin2base64(base64, sizeof base64, hash, sizeof hash, variant);
  std::string tag = "\"";
  tag += base64;
  tag += '"';
  return tag;
}

ScannedTag scanTag(std::string_view s) {
  s = text::trimHeader(s);
  // Index of the opening quote. For W/"a", "b" the tag is W/"a" and the rest starts at the comma.
  const size_t open = s.starts_with("W/") ? 2 : 0;
  if (s.size() < open + 2 || s[open] != '"') return {};
  for (size_t i = open + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Spaces and control characters are not allowed inside a tag.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) {
  // Testing one side for weakness is enough, as the two are equal.
  return a == b && !a.empty() && !isWeak(a);
}

bool weakMatch(std::string_view a, std::string_view b) {
  if (isWeak(a)) a.remove_prefix(2);
  if (isWeak(b)) b.remove_prefix(2);
  return a == b;
}

ListMatch matchTagList(std::string_view header, std::string_view etag,
                       bool (*match)(std::string_view, std::string_view)) {
  if (header.empty()) return ListMatch::absent;
  for (;;) {
    header = text::trimHeader(header);
    if (header.empty()) break;
    // Skipping commas one by one tolerates empty list items.
    if (header.front() == ',') {
      header.remove_prefix(1);
      continue;
    }
    if (header.front() == '*') return ListMatch::matched;
    const ScannedTag scanned = scanTag(header);
    if (scanned.tag.empty()) break;
    if (match(scanned.tag, etag)) return ListMatch::matched;
    header = scanned.rest;
  }
  return ListMatch::unmatched;
}

}  // namespace skerry::web
