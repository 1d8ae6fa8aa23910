/*
 * Aborts on a broken invariant, and builds readers whose tail must stay below a full byte.
 */
#include "ts/bits.hpp"

#include <cstdio>
#include <cstdlib>

namespace skerry::ts {

void internalError() {
  std::fputs("internal error: bad input\n", stderr);
  std::abort();
}

bitReader bitReader::newBitReader(std::span<const std::uint8_t> bytes, std::uint8_t tail,
                                  unsigned n) {
  if (n > 7) internalError();
  return bitReader(bytes, tail, n);
}

}  // namespace skerry::ts
