#pragma once

#include <string_view>

// Entity tags as conditional requests carry them (RFC 9110, 8.8.3).
namespace skerry::web {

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
