#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.hpp"

namespace skerry::text {

// The compact duration text used in messages, log attributes and the
// configuration summary: 0s, 500ms, 1.5µs, 45s, 1m30s, 12h0m0s, -1s.
void appendDurationText(std::string& out, std::chrono::nanoseconds d);

inline std::string durationText(std::chrono::nanoseconds d) {
  std::string out;
  appendDurationText(out, d);
  return out;
}

// Reads the duration syntax: an optional sign, then one or more decimal
// numbers with optional fraction and a unit (ns, us, µs, ms, s, m, h);
// "0" alone is also accepted.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace skerry::text
