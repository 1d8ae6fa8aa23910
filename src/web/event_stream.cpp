#include "web/event_stream.hpp"

#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "log/log.hpp"
#include "web/real_ip.hpp"

namespace skerry::web {

namespace asio = boost::asio;

namespace {

using clock = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// What the stream's coroutine and its wakers share. Everything but the
// posting of a wake-up runs on the connection's strand.
struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  bool ended = false;
  bool serverStopped = false;
  bool readable = false;  // the client sent something, or closed
};

Error errorOf(const beast::error_code& ec) {
  return Error(ec.message());
}

}  // namespace

asio::awaitable<void> EventStreams::handleSSE(const Request& req, Conn& conn) const {
  beast::tcp_stream& stream = conn.stream();
  const unsigned version = req.msg->version();
  const bool chunked = version >= 11;

  {
    http::response<http::empty_body> res(http::status::ok, version);
    for (const auto& field : conn.headers()) res.insert(field.name_string(), field.value());
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    // HTTP/1.0 has no chunks: the stream ends where the connection does.
    res.set(http::field::connection, chunked ? "keep-alive" : "close");
    res.set("X-Accel-Buffering", "no");
    if (chunked) res.chunked(true);
    http::response_serializer<http::empty_body> sr(res);
    stream.expires_after(timing_.writeTimeout);
    auto [ec, n] = co_await http::async_write_header(stream, sr, tuple);
    if (ec) {
      log::error("sse upgrade failed", {"error", errorOf(ec)}, {"ip", getRealIP(req)});
      co_return;
    }
    if (req.method() == http::verb::head) co_return;
  }

  std::string buf;
  auto write = [&](std::string_view text) -> asio::awaitable<beast::error_code> {
    stream.expires_after(timing_.writeTimeout);
    beast::error_code ec;
    if (chunked) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream, http::make_chunk(asio::buffer(text)), tuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(text), tuple);
    }
    co_return ec;
  };

  if (auto ec = co_await write("retry: 3000\n\n")) {
    log::error("sse upgrade failed", {"error", errorOf(ec)}, {"ip", getRealIP(req)});
    co_return;
  }

  const auto ex = stream.get_executor();
  auto state = std::make_shared<StreamState>(ex);
  conn.onStop([state] {
    state->ended = true;
    state->serverStopped = true;
    state->wake.cancel();
  });
  if (conn.stopping()) co_return;

  auto sub = bus_->subscribe([state, ex] { asio::post(ex, [state] { state->wake.cancel(); }); });
  // Nothing is read from the client, but its going away must end the
  // stream now, not at the next write.
  stream.socket().async_wait(asio::socket_base::wait_read, [state](beast::error_code ec) {
    if (ec) return;
    state->readable = true;
    state->wake.cancel();
  });

  auto nextKeepAlive = clock::now() + timing_.keepAlive;
  beast::error_code failure;
  while (!state->ended) {
    if (std::exchange(state->readable, false)) {
      // Readable with nothing to read is the end of the client's side.
      beast::error_code ec;
      if (stream.socket().available(ec) == 0) break;
    }
    if (sseEvent event = sub->pop()) {
      buf.assign("data: ").append(*event).append("\n\n");
      if ((failure = co_await write(buf))) {
        log::error("sse event write error", {"error", errorOf(failure)}, {"ip", getRealIP(req)});
        break;
      }
      continue;
    }
    const auto now = clock::now();
    if (now >= nextKeepAlive) {
      // A failed comment ends the stream without a record.
      if (co_await write(": keep-alive\n")) break;
      nextKeepAlive += timing_.keepAlive;
      if (nextKeepAlive <= now) nextKeepAlive = now + timing_.keepAlive;
      continue;
    }
    state->wake.expires_at(nextKeepAlive);
    co_await state->wake.async_wait(tuple);
  }

  bus_->unsubscribe(sub);
  beast::error_code ignored;
  stream.socket().cancel(ignored);
  if (failure) {
    // Events already queued were handed to a stream that had ended.
    const Error closed("context canceled");
    while (sub->pop())
      log::error("sse event write error", {"error", closed}, {"ip", getRealIP(req)});
  } else if (state->serverStopped && chunked) {
    stream.expires_after(timing_.writeTimeout);
    co_await asio::async_write(stream, http::make_chunk_last(), tuple);
  }
}

}  // namespace skerry::web
