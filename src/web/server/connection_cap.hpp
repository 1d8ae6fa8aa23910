#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace skerry::web {

// Connections being answered 503, and newcomers whose evicted idle
// connection has not closed yet, each held to a few at a time: apart, so
// that a flood of refusals cannot stop evictions.
constexpr size_t refusalsInFlight = 8;
constexpr size_t evictionsInFlight = 8;
// The descriptors kept below the cap for both.
constexpr size_t refusalReserve = refusalsInFlight + evictionsInFlight;

// The cap on HTTP connections under the open-files limit `openFiles`: what
// is left after a reserve of two descriptors per server and three per
// event loop, the refusal reserve, and a margin for the process's own (log
// file, listener).
size_t connectionCap(size_t openFiles, size_t servers, size_t loops);
// The connections one client address may hold: `share` of the cap, at
// least one.
size_t addressCap(size_t cap, double share);
// The process's open-files limit now.
size_t openFilesLimit();

// Lifts the soft limit of open files to the hard limit: each client holds
// one descriptor, and thousands of open dashboards must not hit the usual
// soft limit of 1024.
Status raiseOpenFilesLimit();

// The address a client is counted under: an IPv4 client of a dual-stack
// listener as the IPv4 address it is.
boost::asio::ip::address clientAddress(const boost::asio::ip::address& peer);

// Answers a connection that cannot be served with 503 and Retry-After, and
// closes it. One small write and a short deadline for the whole, so that a
// client that never reads holds the descriptor only briefly.
// Over TLS (`tls` set) the reply follows a handshake, under the same deadline.
boost::asio::awaitable<void> refuseConnection(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

// The record of refused connections: one WARN for a burst (refusals less
// than 10 s apart), and one a minute while it lasts. Used by the acceptor
// alone.
class RefusalLog {
 public:
  RefusalLog(std::string_view message, size_t limit) : message_(message), limit_(limit) {}
  // `ip`, when given, is named in the record.
  void refused(std::string_view ip = {},
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::string message_;
  size_t limit_;
  std::chrono::steady_clock::time_point lastRefusal_;
  std::chrono::steady_clock::time_point lastRecord_;
  uint64_t unrecorded_ = 0;
};

}  // namespace skerry::web
