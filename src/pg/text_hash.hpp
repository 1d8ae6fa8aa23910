#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace skerry::pg {

// Hashes statement texts so that they are looked up by a view, without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace skerry::pg
