#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"
#include "io/loops.hpp"
#include "web/http/basic_auth.hpp"
#include "web/http/cors.hpp"
#include "web/http/router.hpp"

namespace skerry::web {

class TlsContexts;

struct ServerOptions {
  // From the first byte of a request to its end, headers included.
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(60);
  // From the end of the request to the end of the response.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(300);
  // A kept-alive connection waiting for its next request.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(600);
  std::chrono::nanoseconds shutdownTimeout = std::chrono::seconds(5);
  size_t headerLimit = 8 * 1024;
  // No route takes a body: one declared longer than this is refused with
  // 413 at once, a chunked one once it grows past it; a smaller one is read
  // and dropped.
  size_t bodyLimit = 64 * 1024;
  // Open connections at most (0: no cap, else see connectionCap), so that
  // clients can never take the descriptors that collectors need. At the cap
  // a newcomer takes the place of the oldest idle kept-alive connection, or
  // is answered 503 when none is idle.
  size_t maxConnections = 0;
  // The share of maxConnections that one client address may hold; its
  // further connections are answered 503.
  double addressShare = 0.25;
  // The host (and port) of the external URL. When set, a request must name
  // it or a loopback host, so that a rebound name reaches nothing.
  std::string externalHost = {};
  // Set: every connection speaks TLS with the context current when it
  // arrives; a plain HTTP request is told to use https.
  std::shared_ptr<TlsContexts> tls = {};
  // Replies over TLS carry Strict-Transport-Security.
  bool hsts = false;
  // With users configured: the login every request must pass.
  std::shared_ptr<BasicAuth> auth = {};
};

// The HTTP server: one coroutine per connection; the acceptor on the first
// loop, each connection on the next of the other loops in turn, where it stays
// (on a strand of its own where several threads run one loop).
class webServer {
 public:
  webServer(io::Loops& loops, Cors cors, std::shared_ptr<const Router> router,
            ServerOptions options = {});
  // All on one loop, which the caller runs.
  webServer(boost::asio::io_context& ioc, Cors cors, std::shared_ptr<const Router> router,
            ServerOptions options = {});
  ~webServer();
  webServer(const webServer&) = delete;
  webServer& operator=(const webServer&) = delete;

  // Binds the listen address (host:port; an empty host means every
  // interface, an empty port one chosen by the system) and serves in the
  // background. The error is the bind error.
  boost::asio::awaitable<Status> Start(std::string_view listen);

  // Ends every event stream, stops accepting, closes idle connections and
  // waits for the running requests, at most shutdownTimeout; then closes
  // what remains. Logs the outcome.
  boost::asio::awaitable<void> Stop();

  // The bound address, once started.
  boost::asio::ip::tcp::endpoint localEndpoint() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace skerry::web
