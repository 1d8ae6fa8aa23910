#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "web/stream/event_bus.hpp"

namespace skerry::web {

// What the stream's coroutine and its wakers share. Everything but the
// posting of a wake-up runs on the connection's executor.
struct StreamState {
  explicit StreamState(const boost::asio::any_io_executor& ex) : executor(ex), wake(ex) {}
  boost::asio::any_io_executor executor;  // the connection's
  boost::asio::steady_timer wake;
  bool ended = false;
  bool serverStopped = false;
  bool readable = false;  // the client sent something, or closed
  bool chunked = true;
  // Plain TCP: a wake-up may write to the socket itself. Over TLS only the
  // coroutine writes, through TLS.
  bool direct = true;
  // Over TLS: a read watches the client, into `dropped`; clientGone when it
  // ended the connection.
  bool tlsReading = false;
  bool clientGone = false;
  std::array<char, 512> dropped;
  // The coroutine waits on `wake` with no batch of its own: a wake-up may
  // write for it.
  bool parked = false;
  // Set while the handler runs; a wake-up posted after it touches nothing.
  boost::beast::tcp_stream* stream = nullptr;
  EventBus::Subscription* sub = nullptr;

  // The batch on its way: events taken from the queue, their chunk sizes,
  // the buffers that frame them, and how many of its bytes are sent. They
  // grow with the largest batch seen, which for most streams is one event:
  // thousands of streams are open at once.
  std::vector<sseEvent> events;
  std::vector<std::array<char, 20>> sizes;
  std::vector<boost::asio::const_buffer> buffers;
  size_t sent = 0;

  void doneBatch();

  // Takes up to maxBatch waiting events as the next batch; false when none
  // waits (the bus then notifies the next one).
  bool takeBatch();

  // A reader that keeps up takes each batch whole into its socket's
  // buffer: written here, without waking the coroutine, arming its write
  // time-out or finishing an asynchronous write. True when every waiting
  // event went out; otherwise the coroutine sends the rest of the batch
  // under the time-out, or meets the error.
  bool writeNow();

  // On the stream's executor. A reader the bus has ended may be stuck in a
  // write that its client keeps alive: that write is abandoned.
  void wakeUp();
};

}  // namespace skerry::web
