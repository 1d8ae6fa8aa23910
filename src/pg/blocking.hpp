#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skerry::pg {

namespace asio = boost::asio;

// Runs `work` on the blocking pool and resumes on the caller's executor.
// When the deadline passes first, the result is abandoned: nullopt is
// returned at once and `orphan` receives the result whenever `work` returns,
// so that it can release what the call produced.
//
// The callables are taken by reference and moved from: callers pass named
// objects, since g++ 12 can destroy temporaries of a co_await expression
// twice.
template <class T>
asio::awaitable<std::optional<T>> runBlocking(asio::thread_pool& pool,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::function<T()>& work,
                                              std::function<void(T&&)>& orphan) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(asio::any_io_executor e, std::chrono::steady_clock::time_point d)
        : signal(std::move(e), d) {}
    asio::steady_timer signal;
    std::optional<T> result;
    bool abandoned = false;
  };
  auto state = std::make_shared<State>(ex, deadline);
  asio::post(pool, [state, ex, work = std::move(work), orphan = std::move(orphan)]() mutable {
    T value = work();
    // Back on the caller's executor, so `state` is only touched there.
    asio::post(ex, [state, value = std::move(value), orphan = std::move(orphan)]() mutable {
      if (state->abandoned) {
        if (orphan) orphan(std::move(value));
        return;
      }
      state->result.emplace(std::move(value));
      state->signal.cancel();
    });
  });
  co_await state->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  if (state->result) co_return std::move(state->result);
  state->abandoned = true;
  co_return std::nullopt;
}

}  // namespace skerry::pg
