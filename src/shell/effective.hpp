#pragma once

#include <chrono>
#include <initializer_list>

#include "shell/config.hpp"

namespace skerry::shell {

// What a server runs with when neither it nor the whole file sets a value.
inline constexpr std::chrono::nanoseconds defaultRefresh = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds defaultConnectTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds defaultQueryTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds defaultHistory = std::chrono::hours(1);

// The first of the settings that is not zero, for falling back from a
// server's value to the top-level one and then to the built-in default.
std::chrono::nanoseconds firstNonZero(std::initializer_list<std::chrono::nanoseconds> values);

// One server's settings after falling back to the file's and then to the defaults.
struct EffectiveSettings {
  std::chrono::nanoseconds refresh;
  std::chrono::nanoseconds connectTimeout;
  std::chrono::nanoseconds queryTimeout;
  bool prepared;                                      // statements prepared once per connection
  std::chrono::nanoseconds history = defaultHistory;  // zero keeps none
  std::chrono::nanoseconds longQuery = defaultLongQuery;
  bool hideQueries = false;  // query text columns select "(hidden)" instead

  bool operator==(const EffectiveSettings&) const = default;
};

EffectiveSettings effectiveSettings(const configType& config, const configServer& server);

}  // namespace skerry::shell
