/*
 * Drives one HTTP connection as a coroutine, from accepted socket to close. start enters the
 * session in the shared state and spawns run, which loops over reading a request and passing it to
 * serve; serve dispatches it, writes the answer and returns whether another request may follow.
 * phase_ and stopping_ tie the loop to a shutdown: an idle session ends before its next wait,
 * while a request in progress is still answered.
 */
#include "web/session.hpp"

#include <cstdint>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "log/limiter.hpp"
#include "web/dispatch.hpp"
#include "web/real_ip.hpp"
#include "web/reply_writer.hpp"

namespace skerry::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Errors come back in the result tuple instead of being thrown.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

void Session::start(const std::shared_ptr<webServer::State>& st, tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  auto session =
      std::make_shared<Session>(st, std::move(socket), peerText(peer.address(), peer.port()));
  {
    // One lock covers the check and the insertion, so stopping cannot be set under it between the
    // two.
    std::lock_guard lock(st->mu);
    if (st->stopping) return;
    st->sessions.emplace(session.get(), session);
  }
  // The map holds a weak pointer; the one captured here keeps the session alive until run ends.
  asio::co_spawn(
      session->stream().get_executor(), [session] { return session->run(); }, asio::detached);
}

asio::awaitable<void> Session::run() {
  // A destructor does this so that an exception leaving run also removes the entry.
  struct Unregister {
    Session* self;
    ~Unregister() {
      std::lock_guard lock(self->st_->mu);
      self->st_->sessions.erase(self);
    }
  } unregister{this};
  const ServerOptions& opts = st_->options;

  bool first = true;
  for (;;) {
    // Bytes left over from the last read, such as a pipelined request, skip the idle wait.
    if (buffer_.size() == 0) {
      phase_ = Phase::idle;
      if (stopping_) break;
      // Idle time is the time between requests: a new connection owes its
      // first request within the read time-out.
      stream_.expires_after(first ? opts.readTimeout : opts.idleTimeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(1024), tuple);
      if (ec) break;
      buffer_.commit(n);
    }
    first = false;
    phase_ = Phase::active;
    // A fresh deadline for the header and body together, started once the first bytes are in.
    stream_.expires_after(opts.readTimeout);
    RequestMessage msg;
    {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
      parser.body_limit(opts.bodyLimit);
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, tuple);
      if (ec) {
        if (auto reply = readErrorReply(ec)) co_await replyError(reply->first, reply->second);
        break;
      }
      msg = parser.release();
    }
    // Set before dispatch, so time spent making the answer counts against it.
    stream_.expires_after(opts.writeTimeout);
    if (!co_await serve(msg)) break;
  }
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.close();
}

asio::awaitable<bool> Session::serve(RequestMessage& msg) {
  auto req = makeRequest(msg, remote_);
  if (!req) {
    co_await replyError(http::status::bad_request, "400 Bad Request");
    co_return false;
  }
  // Version 11 is HTTP/1.1; a 1.0 request may lack Host.
  if (msg.version() >= 11 && msg.find(http::field::host) == msg.end()) {
    co_await replyError(http::status::bad_request, "400 Bad Request: missing required Host header");
    co_return false;
  }
  Dispatch d = compressHandlerSkipSSE(*st_->router, st_->cors, *req);
  if (d.stream) {
    phase_ = Phase::streaming;
    headers_ = std::move(d.streamHeaders);
    if (!stopping_) co_await (*d.stream)(*req, *this);
    // A stream ends with its connection, which takes no further request.
    co_return false;
  }

  Response& res = d.response;
  finishResponse(res, msg, stopping_);
  const bool head = msg.method() == http::verb::head;
  const beast::error_code ec = co_await writeResponse(stream_, res, head);
  if (ec) {
    if (const auto message = res.body().failureMessage; !message.empty()) {
      log::clientWarn(message, {"error", Error(ec.message())}, {"ip", clientIP(*req)});
    }
    co_return false;
  }
  co_return res.keep_alive();
}

asio::awaitable<void> Session::replyError(http::status status, std::string_view text) {
  stream_.expires_after(st_->options.writeTimeout);
  co_await writeErrorReply(stream_, status, text);
}

}  // namespace skerry::web
