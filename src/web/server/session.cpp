/*
 * Serves one client connection from registration to close, as a coroutine on the connection's own
 * executor. Session::start enters the session in the shared state under its mutex, and run then
 * loops: wait for bytes, parse a request, answer it, and go round again while the reply keeps the
 * connection alive. With TLS configured, a handshake comes before the first request. The acceptor,
 * on another thread perhaps, touches a waiting session through the atomic idleSince_ alone; stop,
 * evict and close calls are posted to the executor, so the other members need no lock.
 */
#include "web/server/session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include "log/limiter.hpp"
#include "log/log.hpp"
#include "text/ascii.hpp"
#include "text/trim.hpp"
#include "web/http/middleware.hpp"
#include "web/http/real_ip.hpp"
#include "web/http/reply_writer.hpp"
#include "web/server/connection_cap.hpp"
#include "web/server/host_check.hpp"
#include "web/server/memory_trim.hpp"
#include "web/server/tls_contexts.hpp"

namespace skerry::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Every TLS connection begins with a handshake record.
constexpr unsigned char tlsHandshakeRecord = 0x16;

// Enough for a client hello with post-quantum key shares at once.
constexpr size_t helloRead = 4096;

// 365 days in seconds: 365 * 86400 = 31536000.
constexpr std::string_view hstsValue = "max-age=31536000";

// The Host header of a plain request's first bytes, when it looks like a
// host name or address; else empty.
std::string_view plainHost(std::string_view head) {
  // Without a complete request line this is npos and the loop is skipped.
  const size_t line = head.find("\r\n");
  for (size_t at = line; at != std::string_view::npos && at < head.size();) {
    // `at` stands on the CRLF before the field, so the field starts two further on. With "GET /
    // HTTP/1.1" the first `at` is 14; "Host: a.b:80" then runs from 16 to 28 and is cut as
    // substr(16, 12). A field whose CRLF has not arrived is ignored, so a truncated host is never
    // returned.
    const size_t end = head.find("\r\n", at + 2);
    if (end == std::string_view::npos) break;
    const std::string_view field = head.substr(at + 2, end - at - 2);
    if (field.size() > 5 && beast::iequals(field.substr(0, 5), "host:")) {
      const std::string_view host = text::trimSpace(field.substr(5));
      const bool plausible =
          !host.empty() && host.size() <= 255 && std::ranges::all_of(host, [](char c) {
            return text::isAsciiAlpha(c) || text::isAsciiDigit(c) || c == '.' || c == '-' ||
                   c == ':' || c == '[' || c == ']';
          });
      // The first Host field with a value decides; an implausible one does not lead to a search
      // for another.
      return plausible ? host : std::string_view{};
    }
    at = end;
  }
  return {};
}

}  // namespace

void Session::start(Admitted place, tcp::socket socket, const tcp::endpoint& peer) {
  // A copy of its own, because registered() empties the one in `place` while the mutex inside the
  // state is still locked.
  const std::shared_ptr<webServer::State> st = place.state();
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // This overwrites `ec`, so a failure to set no_delay is ignored and only the local address
  // depends on the check below.
  const tcp::endpoint here = socket.local_endpoint(ec);
  auto session = std::make_shared<Session>(st, std::move(socket),
                                           peerText(peer.address(), peer.port()), place.address());
  if (!ec) session->local_ = peerText(here.address(), here.port());
  {
    std::lock_guard lock(st->mu);
    // The lock is released before `place` is destroyed, whose destructor takes the same mutex to
    // give the place back. The session, held by nobody else yet, closes its socket as it goes.
    if (st->stopping) return;
    // Inserting and calling registered() under one lock moves the connection from `starting` to
    // `sessions` in a single step, so admit() neither misses it nor counts it twice.
    st->sessions.emplace(session.get(), session);
    place.registered();
    st->trim.opened(st->sessions.size());
  }
  // The map holds a weak pointer; the lambda's capture is what keeps the session alive until run()
  // ends.
  asio::co_spawn(
      session->stream().get_executor(), [session] { return session->run(); }, asio::detached);
}

asio::awaitable<void> Session::run() {
  // Declared first so that it is destroyed last, on every way out of run(): after a normal end the
  // socket is already closed when the place under the cap is given up.
  struct Unregister {
    Session* self;
    ~Unregister() {
      webServer::State& st = *self->st_;
      bool trim = false;
      {
        std::lock_guard lock(st.mu);
        st.sessions.erase(self);
        // The claim mark is never overwritten once set, so each claim that raised `evicting`
        // lowers it here exactly once.
        if (self->claimed()) --st.evicting;
        st.leave(self->address_);
        trim = st.trim.closed(st.sessions.size());
      }
      // Done after the mutex is released, so that the acceptor and other sessions do not wait for
      // it.
      if (trim) trimFreedMemory();
    }
  } unregister{this};
  const ServerOptions& opts = st_->options;

  bool ready = true;
  if (opts.tls) ready = co_await startTls();
  bool first = true;
  for (; ready;) {
    // Bytes left over from the previous read already begin the next request, so there is nothing
    // to wait for.
    if (buffer_.size() == 0) {
      phase_ = Phase::idle;
      // A stop during a request only sets the flag. Nothing suspends between setting the phase and
      // starting the read, so a stop is either seen here or cancels that read.
      if (stopping_) break;
      // Idle time is the time between requests: a new connection owes its
      // first request within the read time-out.
      if (!first) markIdle();
      stream_.expires_after(first ? opts.readTimeout : opts.idleTimeout);
      auto [ec, n] = co_await withStream(
          [&](auto& layer) { return layer.async_read_some(buffer_.prepare(1024), tuple); });
      // Checked before `ec`, so a claimed connection ends even if a request reached it at the last
      // moment.
      if (!first && !leaveIdle()) break;
      if (ec) break;
      buffer_.commit(n);
    }
    first = false;
    phase_ = Phase::active;
    RequestMessage msg;
    {
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
      parser.body_limit(opts.bodyLimit);
      const beast::error_code ec = co_await readRequest(parser);
      if (ec) {
        if (auto reply = readErrorReply(ec)) co_await replyError(reply->first, reply->second);
        break;
      }
      auto read = parser.release();
      msg = RequestMessage(std::move(read.base()));
    }
    stream_.expires_after(opts.writeTimeout);
    if (!co_await serve(msg)) break;
  }
  if (tls_) tls_->notifyClose();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.close();
}

void Session::markIdle() {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  // At least 1, since 0 means not waiting and -1 means claimed.
  idleSince_.store(std::max<int64_t>(now, 1));
}

// False when the connection was claimed for eviction while it waited.
bool Session::leaveIdle() {
  int64_t seen = idleSince_.load();
  // A plain store of 0 could wipe out a claim made just before it, and `evicting` would never come
  // down again. If `seen` is 500 and the acceptor claims first, the exchange fails, reloads `seen`
  // as -1 and the loop ends.
  while (seen != evicted && !idleSince_.compare_exchange_weak(seen, 0)) {
  }
  return seen != evicted;
}

asio::awaitable<beast::error_code> Session::readRequest(RequestParser& parser) {
  // The stream's own time-out would close the socket; this one only ends
  // the read, so that the client can still be told 408.
  stream_.expires_never();
  asio::steady_timer deadline(stream_.get_executor(), st_->options.readTimeout);
  // Shared, because the timer's handler can still run after this coroutine has returned.
  auto expired = std::make_shared<bool>(false);
  deadline.async_wait([self = shared_from_this(), expired](beast::error_code ec) {
    if (ec) return;
    *expired = true;
    self->stream_.socket().cancel(ec);
  });
  auto [ec, n] = co_await withStream(
      [&](auto& layer) { return http::async_read_header(layer, buffer_, parser, tuple); });
  // A client waiting for 100 Continue is answered at once instead, and its
  // body, which may still come, ends the connection after the reply.
  bodyUnread_ =
      !ec && !parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue");
  // The body is read to its end so that what remains in the buffer starts with the next request.
  if (!ec && !parser.is_done() && !bodyUnread_) {
    std::tie(ec, n) = co_await withStream(
        [&](auto& layer) { return http::async_read(layer, buffer_, parser, tuple); });
  }
  deadline.cancel();
  // A read that completed just as the timer fired still counts as a success.
  if (ec && *expired) co_return beast::error::timeout;
  co_return ec;
}

asio::awaitable<bool> Session::serve(RequestMessage& msg) {
  auto req = makeRequest(msg, remote_);
  if (!req) {
    co_await replyError(http::status::bad_request, "400 Bad Request");
    co_return false;
  }
  req->local = local_;
  // An HTTP/1.0 request without a Host passes this and the two checks after it.
  if (msg.version() >= 11 && msg.find(http::field::host) == msg.end()) {
    co_await replyError(http::status::bad_request, "400 Bad Request: missing required Host header");
    co_return false;
  }
  if (msg.count(http::field::host) > 1) {
    co_await replyError(http::status::bad_request, "400 Bad Request");
    co_return false;
  }
  if (msg.find(http::field::host) != msg.end() &&
      !hostAllowed(msg[http::field::host], st_->options.externalHost)) {
    co_await replyError(http::status::misdirected_request, "421 Misdirected Request");
    co_return false;
  }
  Routed d;
  if (st_->options.auth == nullptr && !st_->options.tls) {
    d = middleware(*st_->router, st_->cors, *req);
  } else {
    d = co_await doorRoute(*req);
  }
  const bool hsts = tls_ && st_->options.hsts;
  if (d.stream) {
    phase_ = Phase::streaming;
    headers_ = std::move(d.streamHeaders);
    if (hsts) headers_.set(http::field::strict_transport_security, hstsValue);
    // A stop that came while the login check was waiting found the phase still active and ended
    // nothing, so the stream must not be started now.
    if (!stopping_) co_await (*d.stream)(*req, *this);
    co_return false;
  }

  Response& res = d.response;
  if (hsts) res.set(http::field::strict_transport_security, hstsValue);
  finishResponse(res, msg, stopping_ || bodyUnread_);
  const bool head = msg.method() == http::verb::head;
  const beast::error_code ec =
      co_await withStream([&](auto& layer) { return writeResponse(layer, res, head); });
  if (ec) {
    if (const auto message = res.body().failureMessage; !message.empty()) {
      log::clientWarn(message, {"error", Error(ec.message())}, {"ip", clientIP(*req)});
    }
    co_return false;
  }
  co_return res.keep_alive();
}

Door Session::door() {
  return {st_->options.auth.get(), st_->options.tls != nullptr, &login_};
}

asio::awaitable<Routed> Session::doorRoute(Request& req) {
  const Door guard = door();
  // A kept-alive client sending what it passed with needs no wait.
  std::optional<Routed> now = doorMiddlewareAtOnce(*st_->router, st_->cors, guard, req);
  if (now) co_return std::move(*now);
  co_return co_await doorMiddleware(*st_->router, st_->cors, guard, req);
}

asio::awaitable<void> Session::replyError(http::status status, std::string_view text) {
  // Needed after readRequest(), which switched the stream's time-out off.
  stream_.expires_after(st_->options.writeTimeout);
  co_await withStream([&](auto& layer) { return writeErrorReply(layer, status, text); });
}

asio::awaitable<bool> Session::startTls() {
  // The handshake, like a first request, is owed within the read time-out.
  stream_.expires_after(st_->options.readTimeout);
  // Read from the bare stream, as the first byte decides whether TLS is begun at all.
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(helloRead), tuple);
  if (ec) co_return false;
  buffer_.commit(n);
  if (*static_cast<const unsigned char*>(buffer_.data().data()) != tlsHandshakeRecord) {
    co_await refusePlain();
    co_return false;
  }
  tlsContext_ = st_->options.tls->current();
  tls_ = std::make_unique<TlsStream>(stream_, *tlsContext_);
  // The bytes already taken from the socket are handed to the handshake, which could not read them
  // again.
  std::tie(ec) = co_await tls_->async_handshake(buffer_.data(), tuple);
  buffer_.consume(buffer_.size());
  // Idle connections are many: the hello's room is not kept.
  buffer_.shrink_to_fit();
  if (ec) {
    // A client that went away or was too slow needs no record.
    if (ec != beast::error::timeout && ec != asio::error::eof &&
        ec != asio::error::operation_aborted && ec != asio::ssl::error::stream_truncated) {
      log::clientWarn("tls handshake failed", {"error", Error(ec.message())},
                      {"ip", address_.to_string()});
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Session::refusePlain() {
  const std::string_view head(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  // Copied, because the view points into the buffer that is emptied before the reply is written.
  std::string host(plainHost(head));
  if (host.empty()) {
    beast::error_code ec;
    const auto local = stream_.socket().local_endpoint(ec);
    host = peerText(local.address(), local.port());
  }
  buffer_.consume(buffer_.size());
  co_await replyError(http::status::bad_request,
                      "400 Bad Request: this server speaks HTTPS, use https://" + host + "/");
}

}  // namespace skerry::web
