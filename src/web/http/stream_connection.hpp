#pragma once

#include <functional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>

namespace skerry::web {

namespace beast = boost::beast;
namespace http = beast::http;

// A client connection as a streaming handler sees it. Everything here is
// touched only on the connection's executor, the stream's.
class StreamConnection {
 public:
  explicit StreamConnection(boost::asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}

  beast::tcp_stream& stream() { return stream_; }
  // Headers that the middleware chose for the response (CORS).
  http::fields& headers() { return headers_; }

  // A handler that keeps the connection sets this: it runs once when the
  // server stops, which must end the handler promptly.
  void onStop(std::function<void()> hook) { stopHook_ = std::move(hook); }
  bool stopping() const { return stopping_; }

 protected:
  beast::tcp_stream stream_;
  http::fields headers_;
  std::function<void()> stopHook_;
  bool stopping_ = false;
};

}  // namespace skerry::web
