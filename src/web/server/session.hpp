#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "web/http/http_message.hpp"
#include "web/http/login_memo.hpp"
#include "web/http/middleware.hpp"
#include "web/http/stream_connection.hpp"
#include "web/server/discarded_body.hpp"
#include "web/server/server_state.hpp"

namespace skerry::web {

// One client connection: reads a request, answers it, and loops while the
// connection is kept alive, under the read, write and idle time-outs.
class Session : public StreamConnection, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<webServer::State> st, boost::asio::ip::tcp::socket socket,
          std::string remote, boost::asio::ip::address address)
      : StreamConnection(std::move(socket)),
        st_(std::move(st)),
        remote_(std::move(remote)),
        address_(std::move(address)) {}

  // Registers a connection from `peer` let in under `place` with the server
  // and runs it; one that arrives while the server stops is closed. On the
  // socket's executor.
  static void start(Admitted place, boost::asio::ip::tcp::socket socket,
                    const boost::asio::ip::tcp::endpoint& peer);

  // Since when (steady-clock ticks) the connection has waited for its next
  // request, or not positive when it is not waiting between requests. Any
  // thread.
  int64_t idleSince() const { return idleSince_.load(); }
  // Claims a connection that still waits since `since` for eviction; once
  // claimed it ends without serving another request. Under the server's
  // mutex, which keeps the claim and the count of claims together.
  bool claimIdle(int64_t since) { return idleSince_.compare_exchange_strong(since, evicted); }
  bool claimed() const { return idleSince_.load() == evicted; }
  // Ends the wait of a claimed connection; on its executor.
  void evict() { stream_.cancel(); }

  boost::asio::awaitable<void> run();

  // Both run on the connection's executor.
  void serverStopping() {
    stopping_ = true;
    if (phase_ == Phase::idle) stream_.cancel();
    if (phase_ == Phase::streaming && stopHook_) std::exchange(stopHook_, nullptr)();
  }
  void forceClose() { stream_.close(); }

 private:
  enum class Phase { idle, active, streaming };

  using RequestParser = http::request_parser<DiscardedBody>;

  // Reads the headers and the body (dropped) of a request that has begun,
  // under the read time-out; a time-out gives beast::error::timeout.
  boost::asio::awaitable<beast::error_code> readRequest(RequestParser& parser);
  // Reads the first bytes and begins TLS with them; false when the
  // connection ends instead (a plain HTTP request is told to use https).
  boost::asio::awaitable<bool> startTls();
  boost::asio::awaitable<void> refusePlain();
  boost::asio::awaitable<bool> serve(RequestMessage& msg);
  boost::asio::awaitable<void> replyError(http::status status, std::string_view text);

  static constexpr int64_t evicted = -1;
  void markIdle();
  bool leaveIdle();
  // What guards this connection's requests, and the middleware behind it.
  Door door();
  boost::asio::awaitable<Routed> doorRoute(Request& req);

  std::shared_ptr<webServer::State> st_;
  std::string remote_;
  std::string local_;
  const boost::asio::ip::address address_;  // what the server counts it under
  std::atomic<int64_t> idleSince_{0};
  beast::flat_buffer buffer_;
  // The TLS settings the connection began with, kept while it lasts.
  std::shared_ptr<boost::asio::ssl::context> tlsContext_;
  Phase phase_ = Phase::idle;
  // The request's body has not been read: the connection ends after the reply.
  bool bodyUnread_ = false;
  LoginMemo login_;
};

}  // namespace skerry::web
