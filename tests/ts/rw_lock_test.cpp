#include "ts/rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace skerry::ts {
namespace {

using namespace std::chrono_literals;

// Runs f on its own thread; a lock that never wakes its waiter stops the test binary rather
// than hanging it.
template <class F>
void withinSeconds(int seconds, F f) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::timeout) {
    std::fputs("lock holders never finished\n", stderr);
    std::abort();
  }
  done.get();
}

TEST(RwLock, writersExcludeEveryoneReadersOnlyWriters) {
  RwLock lock;
  long a = 0;
  long b = 0;
  withinSeconds(60, [&] {
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          std::unique_lock hold(lock);
          ++a;
          ++b;
        }
      });
    }
    for (int r = 0; r < 4; ++r) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          std::shared_lock hold(lock);
          EXPECT_EQ(a, b);
        }
      });
    }
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(a, 40000);
  EXPECT_EQ(b, 40000);
}

// Readers whose holds always overlap would keep the count above 0 forever; a waiting writer
// must hold new readers back, and the last reader out must wake it.
TEST(RwLock, aWriterGetsInBetweenOverlappingReaders) {
  RwLock lock;
  std::atomic<bool> writerDone = false;
  std::atomic<int> readersInside = 0;
  std::atomic<int> mostReadersInside = 0;
  withinSeconds(20, [&] {
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r) {
      readers.emplace_back([&] {
        while (!writerDone) {
          std::shared_lock hold(lock);
          const int inside = ++readersInside;
          if (inside > mostReadersInside) mostReadersInside = inside;
          std::this_thread::sleep_for(1ms);
          --readersInside;
        }
      });
    }
    std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 20; ++i) {
      std::unique_lock hold(lock);
      EXPECT_EQ(readersInside, 0);
    }
    writerDone = true;
    for (auto& t : readers) t.join();
  });
  EXPECT_GT(mostReadersInside, 1);
}

}  // namespace
}  // namespace skerry::ts
