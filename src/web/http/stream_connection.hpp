#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>

#include "web/http/tls_stream.hpp"

namespace skerry::web {

namespace beast = boost::beast;
namespace http = beast::http;

// A client connection as a streaming handler sees it. Everything here is
// touched only on the connection's executor, the stream's.
class StreamConnection {
 public:
  explicit StreamConnection(boost::asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}

  // The TCP layer, also under TLS: time-outs, cancel, close, the socket.
  beast::tcp_stream& stream() { return stream_; }
  // The TLS layer of a connection that speaks TLS, else none.
  TlsStream* tls() { return tls_.get(); }
  // Calls `f` with the layer that requests and replies go through.
  template <class F>
  decltype(auto) withStream(F&& f) {
    if (tls_) return std::forward<F>(f)(*tls_);
    return std::forward<F>(f)(stream_);
  }
  // Headers that the middleware chose for the response (CORS).
  http::fields& headers() { return headers_; }

  // A handler that keeps the connection sets this: it runs once when the
  // server stops, which must end the handler promptly.
  void onStop(std::function<void()> hook) { stopHook_ = std::move(hook); }
  bool stopping() const { return stopping_; }

 protected:
  beast::tcp_stream stream_;
  std::unique_ptr<TlsStream> tls_;
  http::fields headers_;
  std::function<void()> stopHook_;
  bool stopping_ = false;
};

}  // namespace skerry::web
