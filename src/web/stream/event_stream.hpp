#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "web/http/http_message.hpp"
#include "web/http/stream_connection.hpp"
#include "web/stream/event_bus.hpp"

namespace skerry::web {

struct StreamTiming {
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(15);
  // Each write must finish within this, however long the stream lives.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(5);
};

// The event stream (text/event-stream): after the headers and "retry:
// 3000", one "data:" line per event published while the client stays, and
// a keep-alive comment every 15 seconds. One coroutine per stream waits on
// its queue, its keep-alive time, the client going away and the server
// stopping together.
class EventStreams {
 public:
  explicit EventStreams(std::shared_ptr<EventBus> bus, StreamTiming timing = {})
      : bus_(std::move(bus)), timing_(timing) {}

  boost::asio::awaitable<void> handleSSE(const Request& req, StreamConnection& conn) const;

 private:
  std::shared_ptr<EventBus> bus_;
  StreamTiming timing_;
};

}  // namespace skerry::web
