#pragma once

#include <atomic>
#include <cstdint>

namespace skerry::ts {

// A reader-writer lock in one 32-bit word, for std::unique_lock and std::shared_lock.
// std::shared_mutex takes 56 bytes, a fifth of what a whole series may use. A waiting writer
// holds back new readers, so that appends and expiry are not starved by queries.
class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() {
    std::uint32_t free = 0;
    if (!state_.compare_exchange_strong(free, writer, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lockSlow();
    }
  }

  void unlock() {
    state_.store(0, std::memory_order_release);
    state_.notify_all();
  }

  void lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & (writer | writerWaiting)) != 0 ||
        !state_.compare_exchange_strong(s, s + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lockSharedSlow();
    }
  }

  void unlock_shared() {
    const std::uint32_t before = state_.fetch_sub(1, std::memory_order_release);
    if ((before & readers) == 1 && (before & writerWaiting) != 0) state_.notify_all();
  }

 private:
  static constexpr std::uint32_t writer = 1u << 31;
  static constexpr std::uint32_t writerWaiting = 1u << 30;
  static constexpr std::uint32_t readers = writerWaiting - 1;

  void lockSlow();
  void lockSharedSlow();

  // writer, writerWaiting and the number of readers.
  std::atomic<std::uint32_t> state_{0};
};

}  // namespace skerry::ts
