#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>

#include "error.hpp"

namespace skerry::web {

namespace beast = boost::beast;
namespace http = beast::http;

// The bytes of a response body: text the response owns, or bytes that live
// for the whole process (embedded files), which it only points at.
class Content {
 public:
  Content() = default;
  explicit Content(std::string text) : owned_(std::move(text)) {}

  void assign(std::string text) {
    owned_ = std::move(text);
    static_ = {};
    isStatic_ = false;
    owner_.reset();
  }
  // `bytes` must outlive every response that refers to them.
  void refer(std::span<const char> bytes) {
    owned_.clear();
    static_ = bytes;
    isStatic_ = true;
    owner_.reset();
  }
  // Bytes that `owner` keeps alive as long as this body: one stored copy
  // sent by every response, with no copy per request.
  void share(std::shared_ptr<const void> owner, std::string_view bytes) {
    refer(std::span<const char>(bytes.data(), bytes.size()));
    owner_ = std::move(owner);
  }
  // The owned text, for building a body in place; drops static bytes.
  std::string& text() {
    if (isStatic_) assign({});
    return owned_;
  }

  std::string_view view() const {
    return isStatic_ ? std::string_view(static_.data(), static_.size()) : owned_;
  }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  // The warning logged when sending this body to the client fails; empty
  // for none.
  std::string_view failureMessage;
  // Compressed for speed rather than size: a large reply made anew for
  // every request, such as a metrics scrape.
  bool preferSpeed = false;

 private:
  std::string owned_;
  std::span<const char> static_;
  bool isStatic_ = false;
  std::shared_ptr<const void> owner_;
};

// A Beast body whose value is a Content; only sending is supported.
struct ContentBody {
  using value_type = Content;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      const std::string_view bytes = body_.view();
      return {{const_buffers_type(bytes.data(), bytes.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

using RequestMessage = http::request<http::string_body>;
using Response = http::response<ContentBody>;

// A request as handlers see it: the message read from the client, its path,
// the peer's address, and the values of the route's wildcards.
struct Request {
  const RequestMessage* msg = nullptr;
  std::string rawPath;  // as sent, without the query
  std::string path;     // percent-decoded
  std::string remote;   // the peer as host:port, an IPv6 host in brackets
  std::string local;    // the connection's own end, in the same form
  std::vector<std::pair<std::string, std::string>> values;

  http::verb method() const { return msg->method(); }
  // The first value of a header, empty when absent.
  std::string_view header(http::field name) const { return (*msg)[name]; }
  std::string_view header(std::string_view name) const { return (*msg)[name]; }
  // The decoded segment matched by "{name}"; empty when the route has none.
  std::string_view pathValue(std::string_view name) const;
};

// The request for a message, given the peer's address. Fails on a target
// that is neither a path nor an absolute URL, or on a bad percent escape.
Result<Request> makeRequest(const RequestMessage& msg, std::string remote);

// Decodes %XX escapes; "+" stays as it is, as in a path.
Result<std::string> percentDecode(std::string_view text);

// The plain-text reply of the HTTP layer: the text and a newline, marked as
// text that browsers must not sniff.
Response textReply(http::status status, std::string_view text);

// 404 with "404 page not found".
Response notFound();

// The peer address in the form used by getRealIP: "1.2.3.4:5678" or
// "[::1]:5678"; an IPv4 address mapped into IPv6 is shown as IPv4.
std::string peerText(const boost::asio::ip::address& address, unsigned short port);

}  // namespace skerry::web
