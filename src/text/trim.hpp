#pragma once

#include <string_view>

namespace skerry::text {

// Removes leading and trailing white space, the Unicode space characters
// included, as operators may paste names and paths from anywhere.
std::string_view trimSpace(std::string_view text);

}  // namespace skerry::text
