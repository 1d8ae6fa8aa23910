#pragma once

#include <cstddef>
#include <string_view>

namespace skerry::text {

// The first `count` characters of a UTF-8 text, cut only between whole
// characters; a byte that is not UTF-8 counts as one character.
std::string_view firstChars(std::string_view text, std::size_t count);

// The longest prefix of at most `limit` bytes that ends between two UTF-8
// sequences; a byte that is not UTF-8 counts as a sequence of its own.
std::string_view firstBytes(std::string_view text, std::size_t limit);

}  // namespace skerry::text
