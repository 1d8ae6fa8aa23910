#include "pg/blocking.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

namespace skerry::pg {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, runsEveryCallThenEndsItsThreads) {
  std::atomic<int> ran{0};
  std::promise<void> allRan;
  {
    BlockingPool pool(2, BlockingPool::Overflow::queue);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(pool.post([&] {
        if (++ran == 5) allRan.set_value();
      }));
    }
    allRan.get_future().wait();
  }
  EXPECT_EQ(ran.load(), 5);
}

// A cancel is sent at once or not at all: with its threads taken by calls
// that hang, the next is refused instead of waiting behind them.
TEST(BlockingPool, refusesWhenFullUnderRefuse) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(2);
  {
    BlockingPool pool(2, BlockingPool::Overflow::refuse);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pool.post([&, released] {
        started.count_down();
        released.wait();
      }));
    }
    EXPECT_FALSE(pool.post([] {}));
    // Both run: a call is refused, never queued behind them.
    started.wait();
    release.set_value();
  }
}

// The waiter gives up at its deadline; the late result then goes to the
// orphan handler on the pool's thread, and nothing is posted to the
// waiter's loop, which is gone by then.
TEST(BlockingPool, aLateResultGoesToTheOrphanNotToAGoneLoop) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<int> orphaned;
  BlockingPool pool(1, BlockingPool::Overflow::queue);
  {
    boost::asio::io_context loop;
    std::function<int()> work = [released] {
      released.wait();
      return 7;
    };
    std::function<void(int&&)> orphan = [&](int&& v) { orphaned.set_value(v); };
    auto result = boost::asio::co_spawn(
        loop, runBlocking<int>(pool, std::chrono::steady_clock::now() + 50ms, work, orphan),
        boost::asio::use_future);
    loop.run();
    EXPECT_FALSE(result.get().has_value());
  }
  release.set_value();
  auto late = orphaned.get_future();
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get(), 7);
}

// A stop abandons the wait at once, long before the deadline; the result
// goes to the orphan, and after the stop no call starts.
TEST(BlockingPool, aStopAbandonsTheWaitAndStartsNoMoreCalls) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<int> orphaned;
  BlockingPool pool(2, BlockingPool::Overflow::queue);
  StopSignal stop;
  boost::asio::io_context loop;
  std::function<int()> work = [released] {
    released.wait();
    return 7;
  };
  std::function<void(int&&)> orphan = [&](int&& v) { orphaned.set_value(v); };
  auto first = boost::asio::co_spawn(
      loop, runBlocking<int>(pool, std::chrono::steady_clock::now() + 1h, work, orphan, &stop),
      boost::asio::use_future);
  boost::asio::steady_timer later(loop, 50ms);
  later.async_wait([&](boost::system::error_code) { stop.stop(); });
  loop.run();
  EXPECT_FALSE(first.get().has_value());

  bool ran = false;
  std::function<int()> after = [&ran] {
    ran = true;
    return 1;
  };
  std::function<void(int&&)> none = [](int&&) {};
  loop.restart();
  auto second = boost::asio::co_spawn(
      loop, runBlocking<int>(pool, std::chrono::steady_clock::now() + 1h, after, none, &stop),
      boost::asio::use_future);
  loop.run();
  EXPECT_FALSE(second.get().has_value());
  EXPECT_FALSE(ran);

  release.set_value();
  auto late = orphaned.get_future();
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get(), 7);
}

// A cancel request to a server that stopped answering never returns; the
// pool must not wait for it. Run in a child, which ends with the call still
// blocked; the alarm turns a wait for good into a failure.
TEST(BlockingPoolDeathTest, leavesACallThatNeverReturnsToTheExit) {
  EXPECT_EXIT(
      {
        ::alarm(20);
        std::promise<void> never;
        std::shared_future<void> blocked = never.get_future().share();
        std::promise<void> started;
        {
          BlockingPool pool(1, BlockingPool::Overflow::queue);
          pool.post([blocked, &started] {
            started.set_value();
            blocked.wait();
          });
          started.get_future().wait();
        }
        // Without exit handlers: the blocked thread still uses the stack.
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace skerry::pg
