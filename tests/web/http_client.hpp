#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace skerry::web::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Reply = http::response<http::string_body>;

// A blocking client connection to the server under test, on its own
// io_context so that it never shares threads with the server.
class Client {
 public:
  explicit Client(const tcp::endpoint& server) : socket_(ioc_) { socket_.connect(server); }
  // A client whose kernel buffers this many bytes of the reply at most.
  Client(const tcp::endpoint& server, int receiveBuffer) : socket_(ioc_) {
    socket_.open(server.protocol());
    socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    socket_.connect(server);
  }

  // A client connecting from the local address `from`, which on Linux may
  // be any of 127.0.0.0/8 to act as another client of a loopback server.
  Client(const tcp::endpoint& server, const asio::ip::address& from) : socket_(ioc_) {
    socket_.open(server.protocol());
    socket_.bind({from, 0});
    socket_.connect(server);
  }

  // Sends one request and reads its reply; the connection stays open.
  Reply request(http::verb method, std::string_view target, const Headers& headers = {}) {
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "localhost");
    for (const auto& [name, value] : headers) req.insert(name, value);
    http::write(socket_, req);
    return read(method == http::verb::head);
  }

  Reply read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Reads raw bytes until `text` has arrived (true) or the time passes or
  // the server closes (false); everything read is kept in received().
  bool readUntil(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (buffer_.size() > 0) {
      received_.append(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(buffer_.size());
    }
    while (received_.find(text) == std::string::npos) {
      if (readMore(deadline) != Read::data) return false;
    }
    return true;
  }

  // Waits for more bytes, at most for the time; false when none came or
  // the server closed.
  bool readSome(std::chrono::milliseconds timeout) {
    return readMore(std::chrono::steady_clock::now() + timeout) == Read::data;
  }

  // True when the server closes the connection within the time; bytes that
  // arrive meanwhile are kept in received().
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      switch (readMore(deadline)) {
        case Read::data:
          break;
        case Read::timeout:
          return false;
        case Read::closed:
          return true;
      }
    }
  }

  const std::string& received() const { return received_; }
  void clearReceived() { received_.clear(); }
  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  tcp::socket& socket() { return socket_; }

 private:
  enum class Read { data, timeout, closed };
  // One read into received(), waiting at most until the deadline.
  Read readMore(std::chrono::steady_clock::time_point deadline) {
    if (!waitReadable(deadline)) return Read::timeout;
    char chunk[4096];
    boost::system::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec) return Read::closed;
    received_.append(chunk, n);
    return Read::data;
  }

  bool waitReadable(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string received_;
};

// One request on a fresh connection.
inline Reply fetch(const tcp::endpoint& server, http::verb method, std::string_view target,
                   const Headers& headers = {}) {
  Client c(server);
  return c.request(method, target, headers);
}

inline Reply get(const tcp::endpoint& server, std::string_view target,
                 const Headers& headers = {}) {
  return fetch(server, http::verb::get, target, headers);
}

// The values of every header line with this name, in order.
inline std::vector<std::string> headerValues(const Reply& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : r) {
    if (boost::beast::iequals(f.name_string(), name)) out.emplace_back(f.value());
  }
  return out;
}

}  // namespace skerry::web::testing
