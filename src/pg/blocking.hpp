#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg/stop_signal.hpp"

namespace skerry::pg {

namespace asio = boost::asio;

// Threads for the libpq calls that can only block: name look-ups inside a
// connect, cancel requests. Threads start when calls need them, up to a
// bound. One such call can block for good (a cancel request to a server that
// stopped answering): it holds its thread, but neither the exit nor the
// calls of the other pool.
class BlockingPool {
 public:
  // What a call finds when every thread is busy and no other may start.
  enum class Overflow { queue, refuse };
  BlockingPool(std::size_t maxThreads, Overflow overflow);
  // Drops the calls not started and returns once every thread outside a
  // call has ended.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` on a thread of the pool; false when refused (no free thread
  // under Overflow::refuse, or the pool is stopping).
  bool post(std::function<void()> fn);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;  // a call queued, or stopping
    std::condition_variable left;  // a thread ended
    std::deque<std::function<void()>> queue;
    std::size_t maxThreads = 1;
    Overflow overflow = Overflow::queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t busy = 0;
    bool stopping = false;
  };
  static void serve(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// The process's two pools. Connects wait for a thread; a cancel is only
// worth sending at once, so it is dropped when its few threads are taken,
// and a cancel that hangs never holds up anyone's connect.
struct BlockingPools {
  BlockingPool connects{8, BlockingPool::Overflow::queue};
  BlockingPool cancels{2, BlockingPool::Overflow::refuse};
};

// Runs `work` on the blocking pool and resumes on the caller's executor.
// When the deadline passes first, or `stop` stops, the result is abandoned: nullopt is returned and
// `orphan` receives the result whenever `work` returns, on the pool's thread, so that it can
// release what the call produced. Once abandoned, nothing is posted to the caller's executor any
// more: its loop may be gone by then (exit). A call that the pool refuses, or that comes after the
// stop, never runs: nullopt, and `orphan` is not called.
//
// The callables are taken by reference and moved from: callers pass named
// objects, since g++ 12 can destroy temporaries of a co_await expression
// twice.
template <class T>
asio::awaitable<std::optional<T>> runBlocking(BlockingPool& pool,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::function<T()>& work,
                                              std::function<void(T&&)>& orphan,
                                              StopSignal* stop = nullptr) {
  if (stopped(stop)) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  // Only the pool's thread and the waiter share this; the timer stays in
  // the waiter's frame, on its own loop.
  // The pool's thread holds no executor of its own: a copy released there
  // after the loop has gone would touch the loop.
  struct Shared {
    std::mutex mutex;
    std::optional<T> result;
    asio::steady_timer* waiter = nullptr;  // null once the waiter has gone
    asio::any_io_executor ex;              // empty once the waiter has gone
  };
  asio::steady_timer wake(ex, deadline);
  auto shared = std::make_shared<Shared>();
  shared->waiter = &wake;
  shared->ex = ex;
  // Also when the frame is destroyed unresumed, as a stopped loop does.
  struct Leave {
    Shared& s;
    ~Leave() {
      std::lock_guard lock(s.mutex);
      s.waiter = nullptr;
      s.ex = {};
    }
  } leave{*shared};

  const bool posted =
      pool.post([shared, work = std::move(work), orphan = std::move(orphan)]() mutable {
        T value = work();
        {
          std::lock_guard lock(shared->mutex);
          if (shared->waiter) {
            shared->result.emplace(std::move(value));
            // On the waiter's loop, where `waiter` is only cleared.
            asio::post(shared->ex, [shared] {
              if (shared->waiter) shared->waiter->cancel();
            });
            return;
          }
        }
        if (orphan) orphan(std::move(value));
      });
  if (posted) {
    StopSignal::Watch watch(stop, [&wake] { wake.cancel(); });
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::optional<T> result;
  {
    std::lock_guard lock(shared->mutex);
    shared->waiter = nullptr;
    shared->ex = {};
    result = std::move(shared->result);
  }
  co_return result;
}

}  // namespace skerry::pg
