#pragma once

#include <string>

#include "ts/bits.hpp"

namespace skerry::ts {

// A writer's stream as 0s and 1s: its bytes, then its pending bits.
inline std::string bitText(const bitWriter& bw) {
  std::string text;
  for (const std::uint8_t b : bw.w.bytes()) {
    for (int i = 7; i >= 0; --i) text += (b >> i & 1) ? '1' : '0';
  }
  for (int i = bw.n - 1; i >= 0; --i) text += (bw.data >> i & 1) ? '1' : '0';
  return text;
}

}  // namespace skerry::ts
