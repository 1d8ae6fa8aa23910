#include "web/stream/event_stream.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "log/limiter.hpp"
#include "web/http/real_ip.hpp"

namespace skerry::web {

namespace asio = boost::asio;

namespace {

using clock = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The kernel grows a slow reader's send buffer to megabytes on its own,
// which would hide that reader from the queue bound for minutes and hold
// that memory per stream. Small events need little; Linux doubles this.
constexpr int streamSendBuffer = 64 * 1024;

// Events that wait are written together, each still a whole chunk: a
// reader that falls behind for a moment catches up in one write. The lines
// themselves are the bus's, shared by every stream.
constexpr size_t maxBatch = 64;

// What the stream's coroutine and its wakers share. Everything but the
// posting of a wake-up runs on the connection's executor.
struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex) : executor(ex), wake(ex) {}
  asio::any_io_executor executor;  // the connection's
  asio::steady_timer wake;
  bool ended = false;
  bool serverStopped = false;
  bool readable = false;  // the client sent something, or closed
  bool chunked = true;
  // The coroutine waits on `wake` with no batch of its own: a wake-up may
  // write for it.
  bool parked = false;
  // Set while the handler runs; a wake-up posted after it touches nothing.
  beast::tcp_stream* stream = nullptr;
  EventBus::Subscription* sub = nullptr;

  // The batch on its way: events taken from the queue, their chunk sizes,
  // the buffers that frame them, and how many of its bytes are sent. They
  // grow with the largest batch seen, which for most streams is one event:
  // thousands of streams are open at once.
  std::vector<sseEvent> events;
  std::vector<std::array<char, 20>> sizes;
  std::vector<asio::const_buffer> buffers;
  size_t sent = 0;

  void doneBatch() {
    events.clear();
    buffers.clear();
    sent = 0;
  }

  // Takes up to maxBatch waiting events as the next batch; false when none
  // waits (the bus then notifies the next one).
  bool takeBatch() {
    doneBatch();
    if (sub->popSome(events, maxBatch) == 0) return false;
    if (chunked && sizes.size() < events.size()) sizes.resize(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      const std::string& line = events[i]->line;
      if (chunked) {
        const int n = std::snprintf(sizes[i].data(), sizes[i].size(), "%zx\r\n", line.size());
        buffers.emplace_back(sizes[i].data(), static_cast<size_t>(n));
        buffers.emplace_back(line.data(), line.size());
        buffers.emplace_back("\r\n", 2);
      } else {
        buffers.emplace_back(line.data(), line.size());
      }
    }
    return true;
  }

  // A reader that keeps up takes each batch whole into its socket's
  // buffer: written here, without waking the coroutine, arming its write
  // time-out or finishing an asynchronous write. True when every waiting
  // event went out; otherwise the coroutine sends the rest of the batch
  // under the time-out, or meets the error.
  bool writeNow() {
    while (takeBatch()) {
      beast::error_code ec;
      sent = stream->socket().write_some(buffers, ec);
      if (ec || sent < asio::buffer_size(buffers)) return false;
    }
    return true;
  }

  // On the stream's executor. A reader the bus has ended may be stuck in a
  // write that its client keeps alive: that write is abandoned.
  void wakeUp() {
    if (stream == nullptr || sub == nullptr) return;
    if (parked && !ended && !readable && !sub->overflowed() && writeNow()) return;
    wake.cancel();
    if (sub->overflowed()) stream->cancel();
  }
};

// The wake-ups of the streams on one event loop, made with the loop on
// first use and gone with it. A publication wakes thousands of streams;
// handing them to their loop in one post, not one post each, spares a
// queued handler, its allocation on the publisher's thread and its release
// on the loop's, per stream and event.
class LoopWaker : public asio::execution_context::service {
 public:
  using key_type = LoopWaker;
  inline static asio::execution_context::id id;

  explicit LoopWaker(asio::execution_context& loop)
      : service(loop), loop_(static_cast<asio::io_context&>(loop)) {}

  // Any thread.
  void add(std::shared_ptr<StreamState> state) {
    bool post = false;
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(state));
      post = !std::exchange(posted_, true);
    }
    if (post) asio::post(loop_, [this] { drain(); });
  }

 private:
  void shutdown() override {}

  void drain() {
    std::vector<std::shared_ptr<StreamState>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(ready_);
      posted_ = false;
    }
    // Each on its own stream's executor: where one thread runs the loop, the
    // wake-up runs here and now.
    for (const auto& state : batch) {
      asio::dispatch(state->executor, [state] { state->wakeUp(); });
    }
    batch.clear();
    std::lock_guard lock(mu_);
    if (ready_.empty()) ready_.swap(batch);  // the capacity, for the next publication
  }

  asio::io_context& loop_;
  std::mutex mu_;
  std::vector<std::shared_ptr<StreamState>> ready_;
  bool posted_ = false;
};

// The way to wake a stream whose executor is `ex`: through the waker of its
// loop when it is that loop or a strand on it, as every connection's is, or
// else a post of its own.
std::function<void()> notifier(const asio::any_io_executor& ex,
                               const std::shared_ptr<StreamState>& state) {
  using Loop = asio::io_context::executor_type;
  asio::io_context* loop = nullptr;
  if (const auto* strand = ex.target<asio::strand<Loop>>()) {
    loop = &strand->get_inner_executor().context();
  } else if (const auto* plain = ex.target<Loop>()) {
    loop = &plain->context();
  }
  if (loop != nullptr) {
    // The subscription that calls it ends before its loop does.
    auto* waker = &asio::use_service<LoopWaker>(*loop);
    return [waker, state] { waker->add(state); };
  }
  return [ex, state] { asio::post(ex, [state] { state->wakeUp(); }); };
}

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

}  // namespace

asio::awaitable<void> EventStreams::handleSSE(const Request& req, Conn& conn) const {
  beast::tcp_stream& stream = conn.stream();
  const unsigned version = req.msg->version();
  const bool chunked = version >= 11;
  beast::error_code unset;  // a stream with the kernel's buffer still works
  stream.socket().set_option(asio::socket_base::send_buffer_size(streamSendBuffer), unset);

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
      log::clientError("sse upgrade failed", {"error", errorOf(ec)}, {"ip", clientIP(req)});
      co_return;
    }
    if (req.method() == http::verb::head) co_return;
  }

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
    log::clientError("sse upgrade failed", {"error", errorOf(ec)}, {"ip", clientIP(req)});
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

  // Writes that cannot wait return would-block instead.
  beast::error_code blocking;
  stream.socket().non_blocking(true, blocking);
  if (blocking) co_return;
  resetOnClose(stream.socket(), true);
  auto sub = bus_->subscribe(notifier(ex, state));
  state->chunked = chunked;
  state->stream = &stream;
  state->sub = sub.get();
  struct Detach {
    StreamState& state;
    ~Detach() {
      state.stream = nullptr;
      state.sub = nullptr;
    }
  } detach{*state};
  // Nothing is read from the client, but its going away must end the
  // stream now, not at the next write.
  const auto watchClient = [&stream, state] {
    stream.socket().async_wait(asio::socket_base::wait_read, [state](beast::error_code ec) {
      if (ec) return;
      state->readable = true;
      state->wake.cancel();
    });
  };
  watchClient();

  // The rest of the batch that a wake-up could not send whole.
  const auto writeBatch = [&]() -> asio::awaitable<beast::error_code> {
    beast::buffers_suffix<std::vector<asio::const_buffer>> rest(state->buffers);
    rest.consume(state->sent);
    stream.expires_after(timing_.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream, rest, tuple);
    co_return ec;
  };

  auto nextKeepAlive = clock::now() + timing_.keepAlive;
  beast::error_code failure;
  bool stalled = false;
  while (!state->ended) {
    if (std::exchange(state->readable, false)) {
      if (!discardInput(stream.socket())) break;
      watchClient();
    }
    if (sub->overflowed()) {
      log::clientWarn("sse stream closed, client too slow", {"ip", clientIP(req)});
      stalled = true;
      break;
    }
    if (!state->events.empty() || state->takeBatch()) {
      if ((failure = co_await writeBatch())) {
        if (sub->overflowed()) {
          failure = {};
          continue;
        }
        log::clientError("sse event write error", {"error", errorOf(failure)},
                         {"ip", clientIP(req)});
        stalled = failure == beast::error::timeout;
        break;
      }
      state->doneBatch();
      continue;
    }
    const auto now = clock::now();
    if (now >= nextKeepAlive) {
      // A failed comment ends the stream without a record.
      if (auto ec = co_await write(": keep-alive\n")) {
        stalled = ec == beast::error::timeout;
        break;
      }
      nextKeepAlive += timing_.keepAlive;
      if (nextKeepAlive <= now) nextKeepAlive = now + timing_.keepAlive;
      continue;
    }
    state->wake.expires_at(nextKeepAlive);
    state->parked = true;
    co_await state->wake.async_wait(tuple);
    state->parked = false;
  }

  beast::error_code ignored;
  stream.socket().cancel(ignored);
  if (stalled) {
    // The events still queued for it go with the subscription, unreported:
    // the record above tells that the stream ended.
    stream.close();
    co_return;
  }
  resetOnClose(stream.socket(), false);
  if (state->serverStopped && chunked) {
    state->sub = nullptr;
    sub.reset();
    stream.expires_after(timing_.writeTimeout);
    co_await asio::async_write(stream, http::make_chunk_last(), tuple);
  }
}

}  // namespace skerry::web
