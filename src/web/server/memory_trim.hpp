#pragma once

#include <algorithm>
#include <cstddef>

namespace skerry::web {

// When to give memory freed by a burst of connections back to the system:
// the allocator keeps it otherwise. Decided from the number of open
// connections alone, so that a steady load never trims and a burst's end
// trims a few times, not per connection.
class TrimAfterPeak {
 public:
  // Below this many connections at the peak there is little to give back.
  static constexpr size_t minPeak = 64;

  // The number of open connections after one opened.
  void opened(size_t open) {
    peak_ = std::max(peak_, open);
    burst_ = burst_ || peak_ >= minPeak;
  }

  // The number after one closed; true when freed memory should be trimmed
  // now: the count has halved since a peak of at least minPeak, or the last
  // connection of a burst has closed (what the last few held is freed only
  // then).
  bool closed(size_t open) {
    if (!burst_) return false;
    if (open == 0) {
      burst_ = false;
      peak_ = 0;
      return true;
    }
    if (peak_ < minPeak || open > peak_ / 2) return false;
    peak_ = open;
    return true;
  }

 private:
  size_t peak_ = 0;
  bool burst_ = false;  // a peak of at least minPeak, and not all closed since
};

// Gives blocks of a megabyte and more (a fleet's /metrics text, a long
// history reply) pages of their own, returned to the system when freed.
// Without it glibc raises its threshold after the first such block is freed
// and then carves the next ones from the loops' arenas, where blocks that
// outlive them (a collector added by a reload) keep that memory taken.
void mapLargeBlocks();

// Returns the allocator's free memory to the system (malloc_trim where the
// C library has it). Takes milliseconds on a large heap.
void trimFreedMemory();

}  // namespace skerry::web
