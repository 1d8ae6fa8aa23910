#include "web/stream/event_stream.hpp"

#include <array>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "log/limiter.hpp"
#include "web/http/real_ip.hpp"
#include "web/stream/stream_state.hpp"
#include "web/stream/stream_waker.hpp"

namespace skerry::web {

namespace asio = boost::asio;

namespace {

using clock = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The kernel grows a slow reader's send buffer to megabytes on its own,
// which would hide that reader from the queue bound for minutes and hold
// that memory per stream. Small events need little; Linux doubles this.
constexpr int streamSendBuffer = 64 * 1024;

Error errorOf(const beast::error_code& ec) {
  return Error(ec.message());
}

// A stream that the server ends because its reader stalled is closed with
// a reset: an orderly close would wait behind the bytes that reader does
// not take, holding them in the kernel, and never tell it that its stream
// ended. Armed while events flow, because a write's time-out closes the
// socket at once.
void resetOnClose(asio::ip::tcp::socket& socket, bool on) {
  beast::error_code ec;
  socket.set_option(asio::socket_base::linger(on, 0), ec);
}

// The client sends nothing after its request: what it sends is dropped.
// False when its side has ended (or failed).
bool discardInput(asio::ip::tcp::socket& socket) {
  beast::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  std::array<char, 512> scratch;
  for (;;) {
    const size_t n = socket.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec || n == 0) return false;
  }
}

// What the steps of one stream share; it lives in the handler's frame.
struct Stream {
  const Request& req;
  StreamConnection& conn;
  const StreamTiming& timing;
  beast::tcp_stream& socket;
  bool chunked;
  std::shared_ptr<StreamState> state;
  std::unique_ptr<EventBus::Subscription> sub;
};

// Writes `buffers` whole, through TLS where the connection has it.
template <class Buffers>
asio::awaitable<beast::error_code> send(Stream& s, const Buffers& buffers) {
  s.socket.expires_after(s.timing.writeTimeout);
  auto [ec, n] = co_await s.conn.withStream(
      [&](auto& layer) { return asio::async_write(layer, buffers, tuple); });
  co_return ec;
}

// Writes `text` whole, as one chunk where the stream is chunked.
asio::awaitable<beast::error_code> writeText(Stream& s, std::string_view text) {
  if (s.chunked) co_return co_await send(s, http::make_chunk(asio::buffer(text)));
  co_return co_await send(s, asio::buffer(text));
}

// The response head and the retry line; false when the stream goes no
// further (a failed write, or HEAD).
asio::awaitable<bool> writeHead(Stream& s) {
  beast::error_code unset;  // a stream with the kernel's buffer still works
  s.socket.socket().set_option(asio::socket_base::send_buffer_size(streamSendBuffer), unset);
  const unsigned version = s.req.msg->version();
  http::response<http::empty_body> res(http::status::ok, version);
  for (const auto& field : s.conn.headers()) res.insert(field.name_string(), field.value());
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  // HTTP/1.0 has no chunks: the stream ends where the connection does.
  res.set(http::field::connection, s.chunked ? "keep-alive" : "close");
  res.set("X-Accel-Buffering", "no");
  if (s.chunked) res.chunked(true);
  http::response_serializer<http::empty_body> sr(res);
  s.socket.expires_after(s.timing.writeTimeout);
  auto [ec, n] = co_await s.conn.withStream(
      [&](auto& layer) { return http::async_write_header(layer, sr, tuple); });
  if (!ec && s.req.method() == http::verb::head) co_return false;
  if (!ec) ec = co_await writeText(s, "retry: 3000\n\n");
  if (ec) {
    log::clientError("sse upgrade failed", {"error", errorOf(ec)}, {"ip", clientIP(s.req)});
    co_return false;
  }
  co_return true;
}

// Over TLS what the client sends can only be read through TLS: the read
// itself watches, and what it reads is dropped. It stays pending beside the
// writes, so it takes no time-out of theirs.
void watchClientTls(Stream& s, TlsStream& tls) {
  s.socket.expires_never();
  s.state->tlsReading = true;
  tls.async_read_some(asio::buffer(s.state->dropped),
                      [state = s.state](beast::error_code ec, size_t) {
                        state->tlsReading = false;
                        if (ec != asio::error::operation_aborted) {
                          state->readable = true;
                          state->clientGone = ec.failed();
                        }
                        state->wake.cancel();
                      });
}

// Nothing is read from the client, but its going away must end the stream
// now, not at the next write.
void watchClient(Stream& s) {
  if (TlsStream* tls = s.conn.tls()) return watchClientTls(s, *tls);
  s.socket.socket().async_wait(asio::socket_base::wait_read,
                               [state = s.state](beast::error_code ec) {
                                 if (ec) return;
                                 state->readable = true;
                                 state->wake.cancel();
                               });
}

// Ties the stream to the server's stop and to the bus; false when it ends
// before that (the server stopping, or a socket that cannot go
// non-blocking).
bool subscribe(Stream& s, EventBus& bus) {
  const auto ex = s.socket.get_executor();
  s.state = std::make_shared<StreamState>(ex);
  s.conn.onStop([state = s.state] {
    state->ended = true;
    state->serverStopped = true;
    state->wake.cancel();
  });
  if (s.conn.stopping()) return false;

  // Writes that cannot wait return would-block instead.
  beast::error_code blocking;
  s.socket.socket().non_blocking(true, blocking);
  if (blocking) return false;
  resetOnClose(s.socket.socket(), true);
  s.sub = bus.subscribe(streamNotifier(ex, s.state));
  s.state->chunked = s.chunked;
  s.state->direct = s.conn.tls() == nullptr;
  s.state->stream = &s.socket;
  s.state->sub = s.sub.get();
  watchClient(s);
  return true;
}

// The rest of the batch that a wake-up could not send whole.
asio::awaitable<beast::error_code> writeBatch(Stream& s) {
  beast::buffers_suffix<std::vector<asio::const_buffer>> rest(s.state->buffers);
  rest.consume(s.state->sent);
  co_return co_await send(s, rest);
}

// Sends events and keep-alives until the stream ends; true when it ends
// because its reader stalled.
asio::awaitable<bool> pump(Stream& s) {
  StreamState& state = *s.state;
  auto nextKeepAlive = clock::now() + s.timing.keepAlive;
  while (!state.ended) {
    if (std::exchange(state.readable, false)) {
      const bool open = s.conn.tls() ? !state.clientGone : discardInput(s.socket.socket());
      if (!open) co_return false;
      watchClient(s);
    }
    if (s.sub->overflowed()) {
      log::clientWarn("sse stream closed, client too slow", {"ip", clientIP(s.req)});
      co_return true;
    }
    if (!state.events.empty() || state.takeBatch()) {
      if (auto failure = co_await writeBatch(s)) {
        if (s.sub->overflowed()) continue;
        log::clientError("sse event write error", {"error", errorOf(failure)},
                         {"ip", clientIP(s.req)});
        co_return failure == beast::error::timeout;
      }
      state.doneBatch();
      continue;
    }
    const auto now = clock::now();
    if (now >= nextKeepAlive) {
      // A failed comment ends the stream without a record.
      if (auto ec = co_await writeText(s, ": keep-alive\n")) {
        co_return ec == beast::error::timeout;
      }
      nextKeepAlive += s.timing.keepAlive;
      if (nextKeepAlive <= now) nextKeepAlive = now + s.timing.keepAlive;
      continue;
    }
    state.wake.expires_at(nextKeepAlive);
    state.parked = true;
    co_await state.wake.async_wait(tuple);
    state.parked = false;
  }
  co_return false;
}

// Closes a stalled stream at once; otherwise a stream the server stopped
// gets its last chunk.
asio::awaitable<void> finish(Stream& s, bool stalled) {
  beast::error_code ignored;
  s.socket.socket().cancel(ignored);
  // The TLS read refers to the connection's TLS layer: it must end first.
  while (s.state->tlsReading) {
    s.state->wake.expires_at(clock::time_point::max());
    co_await s.state->wake.async_wait(tuple);
  }
  if (stalled) {
    // The events still queued for it go with the subscription, unreported:
    // the record above tells that the stream ended.
    s.socket.close();
    co_return;
  }
  resetOnClose(s.socket.socket(), false);
  if (s.state->serverStopped && s.chunked) {
    s.state->sub = nullptr;
    s.sub.reset();
    co_await send(s, http::make_chunk_last());
  }
}

}  // namespace

asio::awaitable<void> EventStreams::handleSSE(const Request& req, StreamConnection& conn) const {
  Stream s{req, conn, timing_, conn.stream(), req.msg->version() >= 11, nullptr, nullptr};
  if (!co_await writeHead(s)) co_return;
  // A wake-up posted after the handler ends touches nothing.
  struct Detach {
    Stream& s;
    ~Detach() {
      if (!s.state) return;
      s.state->stream = nullptr;
      s.state->sub = nullptr;
    }
  } detach{s};
  if (!subscribe(s, *bus_)) co_return;
  const bool stalled = co_await pump(s);
  co_await finish(s, stalled);
}

}  // namespace skerry::web
