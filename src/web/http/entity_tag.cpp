#include "web/http/entity_tag.hpp"

#include "web/http/http_token.hpp"

namespace skerry::web {

namespace {

bool isWeak(std::string_view tag) {
  return tag.starts_with("W/");
}

}  // namespace

ScannedTag scanTag(std::string_view s) {
  s = text::trimHeader(s);
  const size_t open = s.starts_with("W/") ? 2 : 0;
  if (s.size() < open + 2 || s[open] != '"') return {};
  for (size_t i = open + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) {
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
