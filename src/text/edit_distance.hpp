#pragma once

#include <cstddef>
#include <string_view>

namespace skerry::text {

// The number of single-character insertions, deletions, substitutions and
// swaps of neighbours that turn a into b, ASCII letters compared ignoring
// case (optimal string alignment: Tgas is one step from Tags).
size_t editDistanceNoCase(std::string_view a, std::string_view b);

}  // namespace skerry::text
