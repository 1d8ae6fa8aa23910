#pragma once

#include <cstddef>
#include <string_view>

#include "error.hpp"

namespace skerry::shell {

// The TOML library builds and frees nested tables recursively, so a key
// with tens of thousands of dotted segments overflows the stack; no
// configuration comes near this depth.
inline constexpr size_t maxKeyDepth = 64;

// Refuses a TOML document with a key nested deeper than maxKeyDepth tables,
// counting the segments of the table header above it, of the keys of the
// inline tables around it and of the key itself. Only strings and comments
// are understood beyond that: any other mistake is left to the parser.
// The error reads "toml: line L, column C: key nested deeper than 64 levels".
Status checkKeyDepth(std::string_view text);

}  // namespace skerry::shell
