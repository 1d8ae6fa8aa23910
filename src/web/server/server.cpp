#include "web/server/server.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "web/server/connection_cap.hpp"
#include "web/server/listener.hpp"
#include "web/server/server_state.hpp"
#include "web/server/session.hpp"
#include "web/server/tls_contexts.hpp"

namespace skerry::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// What the acceptor does with a new connection.
enum class Admission { serve, refuseFull, refuseAddress, close };

struct Decision {
  Decision(Admission a, Admitted p = {}, std::shared_ptr<Session> e = nullptr)
      : admission(a), place(std::move(p)), evicted(std::move(e)) {}
  Admission admission;
  Admitted place;                    // when served
  std::shared_ptr<Session> evicted;  // the idle session whose place it takes
};

// Keeps the oldest idle sessions as the next ones to evict; under st.mu.
void findIdleCandidates(webServer::State& st) {
  constexpr size_t batch = 32;
  std::vector<std::pair<int64_t, Session*>> idle;
  for (const auto& entry : st.sessions) {
    if (const int64_t since = entry.first->idleSince(); since > 0)
      idle.emplace_back(since, entry.first);
  }
  const size_t keep = std::min(batch, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(keep), idle.end());
  st.idleCandidates.clear();
  for (size_t i = keep; i-- > 0;) {
    st.idleCandidates.emplace_back(idle[i].first, st.sessions.at(idle[i].second));
  }
}

// The oldest session waiting between requests, claimed for eviction, or
// none; under st.mu.
std::shared_ptr<Session> claimOldestIdle(webServer::State& st) {
  for (int look = 0; look < 2; ++look) {
    while (!st.idleCandidates.empty()) {
      auto [since, weak] = std::move(st.idleCandidates.back());
      st.idleCandidates.pop_back();
      // One that ended or moved on since the look is passed over.
      auto s = weak.lock();
      if (s && st.sessions.contains(s.get()) && s->claimIdle(since)) return s;
    }
    if (look == 0) findIdleCandidates(st);
  }
  return nullptr;
}

// Counts and decides at once, so that the evictions and refusals in flight
// never take more than the descriptors reserved for them, and a connection
// let in counts against the cap before its session starts.
Decision admit(const std::shared_ptr<webServer::State>& st, const asio::ip::address& address) {
  std::lock_guard lock(st->mu);
  const size_t cap = st->options.maxConnections;
  if (cap == 0) return {Admission::serve, Admitted(st, address)};
  const auto refuse = [&st](Admission how) -> Decision {
    if (st->refusing >= refusalsInFlight) return {Admission::close};
    ++st->refusing;
    return {how};
  };
  const auto held = st->perAddress.find(address);
  // A share of the whole cap is no limit of its own: the cap decides.
  if (held != st->perAddress.end() && held->second >= st->perAddressCap &&
      st->perAddressCap < cap) {
    return refuse(Admission::refuseAddress);
  }
  if (st->sessions.size() + st->starting - st->evicting < cap) {
    return {Admission::serve, Admitted(st, address)};
  }
  if (st->evicting < evictionsInFlight) {
    if (auto victim = claimOldestIdle(*st)) {
      ++st->evicting;
      return {Admission::serve, Admitted(st, address), std::move(victim)};
    }
  }
  return refuse(Admission::refuseFull);
}

asio::awaitable<void> refuse(std::shared_ptr<webServer::State> st, tcp::socket socket) {
  struct Done {
    webServer::State& st;
    ~Done() {
      std::lock_guard lock(st.mu);
      --st.refusing;
    }
  } done{*st};
  std::shared_ptr<asio::ssl::context> tls;
  if (st->options.tls) tls = st->options.tls->current();
  co_await refuseConnection(std::move(socket), std::move(tls));
}

// A connection is started or refused on its own loop, so that what it
// allocates is not allocated on the acceptor's thread (see connectionLoop).
void place(const std::shared_ptr<webServer::State>& st, tcp::socket socket,
           const tcp::endpoint& peer) {
  const asio::ip::address address = clientAddress(peer.address());
  Decision d = admit(st, address);
  const auto executor = socket.get_executor();
  switch (d.admission) {
    case Admission::serve:
      if (d.evicted) {
        log::debug("closing idle http connection for a new one");
        asio::post(d.evicted->stream().get_executor(), [s = d.evicted] { s->evict(); });
      }
      asio::post(executor,
                 [place = std::move(d.place), socket = std::move(socket), peer]() mutable {
                   Session::start(std::move(place), std::move(socket), peer);
                 });
      return;
    case Admission::refuseFull:
    case Admission::refuseAddress:
      if (d.admission == Admission::refuseFull) {
        st->refusals.refused();
      } else {
        st->addressRefusals.refused(address.to_string());
      }
      asio::post(executor, [st, socket = std::move(socket)]() mutable {
        const auto own = socket.get_executor();
        asio::co_spawn(own, refuse(st, std::move(socket)), asio::detached);
      });
      return;
    case Admission::close: {
      beast::error_code ec;
      socket.close(ec);
      st->refusals.refused();
      return;
    }
  }
}

// The next loop for a connection, passing over the acceptor's where there are
// enough others: the reactor's records of sockets, kept for reuse, are
// allocated on the acceptor's thread, and a connection's memory freed between
// them would keep its pages from going back to the system after a burst. With
// fewer loops that loop's share of the serving is worth more than those pages.
asio::io_context& connectionLoop(io::Loops& loops) {
  constexpr size_t leastLoopsToPassOver = 4;
  asio::io_context& loop = loops.next();
  return &loop == &loops.first() && loops.size() >= leastLoopsToPassOver ? loops.next() : loop;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<webServer::State> st) {
  asio::steady_timer pause(st->acceptor.get_executor());
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    // Each connection stays on the loop it is placed on. Where one thread runs
    // that loop, the loop alone keeps the connection's handlers apart; a strand
    // would add a queue and a lock to every completion.
    asio::io_context& loop = connectionLoop(st->loops);
    tcp::socket socket =
        st->loops.exclusive() ? tcp::socket(loop) : tcp::socket(asio::make_strand(loop));
    auto [ec] = co_await st->acceptor.async_accept(socket, tuple);
    if (!st->acceptor.is_open() || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors or memory: the condition may pass, so wait.
      pause.expires_after(delay);
      co_await pause.async_wait(tuple);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    delay = std::chrono::milliseconds(5);
    beast::error_code peerError;
    const tcp::endpoint peer = socket.remote_endpoint(peerError);
    if (peerError) continue;
    place(st, std::move(socket), peer);
  }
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
  state_->endpoint = state_->acceptor.local_endpoint(ec);
  state_->accepting = true;
  asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_), asio::detached);
  co_return Status{};
}

asio::awaitable<void> webServer::Stop() {
  auto st = state_;
  {
    std::lock_guard lock(st->mu);
    st->stopping = true;
  }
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
  co_await waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

tcp::endpoint webServer::localEndpoint() const {
  return state_->endpoint;
}

}  // namespace skerry::web
