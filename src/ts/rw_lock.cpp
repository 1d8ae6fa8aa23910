/*
 * Holds the contended paths of the lock: each loops over load, test and compare-exchange, and
 * sleeps while the word forbids entry. Taking the lock acquires what the last unlock released.
 */
#include "ts/rw_lock.hpp"

namespace skerry::ts {

void RwLock::lockSlow() {
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    // Taking the lock clears writerWaiting; other waiting writers set it again when they wake.
    if ((s & ~writerWaiting) == 0) {
      if (state_.compare_exchange_weak(s, writer, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if ((s & writerWaiting) == 0) {
      if (!state_.compare_exchange_weak(s, s | writerWaiting, std::memory_order_relaxed)) continue;
      // wait sleeps only while the word still equals s, so s must include the bit just set.
      s |= writerWaiting;
    }
    state_.wait(s, std::memory_order_relaxed);
  }
}

void RwLock::lockSharedSlow() {
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & (writer | writerWaiting)) != 0) {
      state_.wait(s, std::memory_order_relaxed);
      continue;
    }
    // A failed exchange, even a spurious one, starts over with a fresh load, so a newly waiting
    // writer is noticed.
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
}

}  // namespace skerry::ts
