#pragma once

#include <array>
#include <string_view>

namespace skerry::web::testing {

// A file compiled into the test program as the dashboard's files are into
// the daemon, large enough to be sent from the program's own file.
inline constexpr auto largeFile = [] {
  std::array<char, 200'000> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}();

inline std::string_view largeFileBytes() {
  return {largeFile.data(), largeFile.size()};
}

}  // namespace skerry::web::testing
