/*
 * Accepts connections and hands each one to a session, and shuts the whole down in stages. The
 * accept loop, the sessions and the stopping coroutine share one reference-counted state, so none
 * depends on the server object staying alive. Start must succeed before connections are taken;
 * Stop closes the acceptor, notifies the live sessions, waits, and then closes by force what is
 * left.
 */
#include "web/server.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "web/listener.hpp"
#include "web/server_state.hpp"
#include "web/session.hpp"

namespace skerry::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Closes a connection over the cap.
void refuse(webServer::State& st, tcp::socket& socket) {
  beast::error_code ec;
  socket.close(ec);
  st.refusals.refused();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<webServer::State> st) {
  asio::steady_timer pause(st->acceptor.get_executor());
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    // Each connection stays on the loop it is placed on. Where one thread runs
    // that loop, the loop alone keeps the connection's handlers apart; a strand
    // would add a queue and a lock to every completion.
    asio::io_context& loop = st->loops.next();
    tcp::socket socket =
        st->loops.exclusive() ? tcp::socket(loop) : tcp::socket(asio::make_strand(loop));
    auto [ec] = co_await st->acceptor.async_accept(socket, tuple);
    // Stop closes the acceptor. The open check also catches an accept that succeeded just before
    // the close; its socket is closed as it leaves scope.
    if (!st->acceptor.is_open() || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors or memory: the condition may pass, so wait.
      pause.expires_after(delay);
      co_await pause.async_wait(tuple);
      // The wait doubles from 5 ms up to 1000 ms, and a successful accept resets it, so a lasting
      // shortage does not spin the loop.
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    delay = std::chrono::milliseconds(5);
    // The cap is checked after accepting, so a client over it sees its connection close instead of
    // waiting in the backlog.
    if (st->full()) {
      refuse(*st, socket);
      continue;
    }
    Session::start(st, std::move(socket));
  }
  // Reached only once accepting has ended, so no session is started after this.
  st->accepting = false;
}

}  // namespace

webServer::webServer(io::Loops& loops, Cors cors, std::shared_ptr<const Router> router,
                     ServerOptions options)
    : state_(std::make_shared<State>(nullptr, loops, std::move(cors), std::move(router), options)) {
}

webServer::webServer(asio::io_context& ioc, Cors cors, std::shared_ptr<const Router> router,
                     ServerOptions options) {
  auto own = std::make_shared<io::Loops>(ioc);
  // Moving the pointer below does not move the object, so this reference still names it.
  auto& loops = *own;
  state_ =
      std::make_shared<State>(std::move(own), loops, std::move(cors), std::move(router), options);
}

webServer::~webServer() = default;

asio::awaitable<Status> webServer::Start(std::string_view listen) {
  auto endpoint = co_await resolveListen(listen);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  if (auto bound = bindAcceptor(state_->acceptor, *endpoint, listen); !bound) co_return bound;
  beast::error_code ec;
  // Read back from the socket because a listen port of 0 lets the system choose one.
  state_->endpoint = state_->acceptor.local_endpoint(ec);
  // Set before the loop is spawned, since the loop clears it on its way out; a later store could
  // overwrite that.
  state_->accepting = true;
  asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_), asio::detached);
  co_return Status{};
}

asio::awaitable<void> webServer::Stop() {
  // This copy keeps the state alive while the coroutine is suspended.
  auto st = state_;
  {
    std::lock_guard lock(st->mu);
    st->stopping = true;
  }
  // The accept loop uses the acceptor on this executor, and an asio object must not be used from
  // two threads at once. The sessions below are reached through their own executors for the same
  // reason.
  asio::post(st->acceptor.get_executor(), [st] {
    beast::error_code ec;
    st->acceptor.close(ec);
  });
  for (const auto& s : st->liveSessions()) {
    asio::post(s->stream().get_executor(), [s] { s->serverStopping(); });
  }

  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto waitUntil =
      [&](std::chrono::steady_clock::time_point deadline) -> asio::awaitable<bool> {
    // Finishing is tested before the deadline, so a server that is done just in time counts as
    // stopped. The timer suspends the coroutine between tests and leaves the thread free for the
    // sessions' own work.
    while (!st->finished()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(tuple);
    }
    co_return true;
  };
  if (co_await waitUntil(std::chrono::steady_clock::now() + st->options.shutdownTimeout)) {
    log::info("http server shutdown");
    co_return;
  }
  log::warn("http server graceful shutdown failed", {"error", Error("context deadline exceeded")});
  // Nothing may outlive the server: close what is left and let it unwind.
  for (const auto& s : st->liveSessions()) {
    asio::post(s->stream().get_executor(), [s] { s->forceClose(); });
  }
  // Gives the closed sessions up to a second to unwind; the result is ignored, as nothing further
  // can be done.
  co_await waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

tcp::endpoint webServer::localEndpoint() const {
  return state_->endpoint;
}

}  // namespace skerry::web
