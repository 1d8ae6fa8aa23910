#pragma once

#include <string>
#include <string_view>

// Entity tags: the one each static file gets, and matching them as
// conditional requests carry them (RFC 9110, 8.8.3).
namespace skerry::web {

// The ETag of a file: a double quote, the standard Base64 (with padding) of
// the unkeyed 32-byte BLAKE2b hash of the bytes, and a double quote. The
// build-time generator of the static index and the set rewritten at
// start-up both make their tags here.
std::string entityTag(std::string_view bytes);

struct ScannedTag {
  std::string_view tag;  // with its quotes and any W/; empty when unparsable
  std::string_view rest;
};

// The entity tag at the front of the text, after optional white space.
ScannedTag scanTag(std::string_view s);

bool strongMatch(std::string_view a, std::string_view b);
bool weakMatch(std::string_view a, std::string_view b);

enum class ListMatch { absent, matched, unmatched };

// Walks a comma list of entity tags (If-Match, If-None-Match): "*" matches
// anything, and an entry that does not parse ends the walk without a match.
ListMatch matchTagList(std::string_view header, std::string_view etag,
                       bool (*match)(std::string_view, std::string_view));

}  // namespace skerry::web
