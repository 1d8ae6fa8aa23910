#pragma once

#include <string_view>

namespace skerry::web {

// True when `password` hashes to `hash` (bcrypt, through libcrypt), the
// two compared in constant time. Takes bcrypt's time (tens to hundreds of
// milliseconds): never on an event loop.
bool passwordMatches(std::string_view password, std::string_view hash);

}  // namespace skerry::web
