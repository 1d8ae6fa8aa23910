/*
 * Completes and sends HTTP replies, and chooses the reply to a request that could not be read.
 * finishResponse sets the fields that depend on the request and must run before writeResponse,
 * which sends the message as it stands. writeErrorReply needs no parsed request and builds its
 * reply whole.
 */
#include "web/reply_writer.hpp"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "text/http_token.hpp"
#include "web/http_date.hpp"

namespace skerry::web {

namespace asio = boost::asio;

namespace {

// Errors come back as the first element of a tuple instead of being thrown.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::optional<std::pair<http::status, std::string_view>> readErrorReply(beast::error_code ec) {
  if (ec == http::error::header_limit) {
    return std::pair{http::status::request_header_fields_too_large,
                     "431 Request Header Fields Too Large"};
  }
  if (ec == http::error::body_limit) {
    return std::pair{http::status::payload_too_large, "413 Request Entity Too Large"};
  }
  // The two limits above belong to this category too, so they are tested first. What is left is a
  // malformed request; a closed or cut-off stream and errors of other categories, such as the
  // socket's, get no reply.
  if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return std::pair{http::status::bad_request, "400 Bad Request"};
  }
  return std::nullopt;
}

void finishResponse(Response& res, const RequestMessage& msg, bool stopping) {
  const bool head = msg.method() == http::verb::head;
  // Set before keep_alive below, which writes the Connection field according to the version.
  res.version(msg.version());
  if (!text::bodyAllowed(static_cast<unsigned>(res.result()))) {
    res.erase(http::field::content_length);
    res.body().assign({});
  } else if (res.find(http::field::content_length) == res.end() && !(head && res.body().empty())) {
    res.content_length(res.body().size());
  }
  res.set(http::field::date, httpDateNow());
  res.keep_alive(msg.keep_alive() && !stopping);
}

// Holds references across the suspension: the stream and the response must live until it
// completes.
asio::awaitable<beast::error_code> writeResponse(beast::tcp_stream& stream, Response& res,
                                                 bool head) {
  beast::error_code ec;
  if (head) {
    http::response_serializer<ContentBody> sr(res);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, tuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, res, tuple);
  }
  co_return ec;
}

asio::awaitable<void> writeErrorReply(beast::tcp_stream& stream, http::status status,
                                      std::string_view text) {
  Response res = textReply(status, text);
  res.set(http::field::date, httpDateNow());
  res.keep_alive(false);
  res.content_length(res.body().size());
  // The result is dropped, so a failed write is not reported; closing the stream is left to the
  // caller.
  co_await http::async_write(stream, res, tuple);
}

}  // namespace skerry::web
