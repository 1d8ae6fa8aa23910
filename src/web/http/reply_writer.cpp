/*
 * Completes a response's headers and writes it over TCP or TLS. A reply passes finishResponse
 * first, which settles version, length and connection handling, then writeResponse, which picks
 * between two paths: sendfile for large bodies compiled into the program, on plain TCP only, and
 * Beast's own writer for the rest. Failed reads go another way: readErrorReply picks the status,
 * and writeErrorReply sends it without a request to answer.
 */
#include "web/http/reply_writer.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "web/http/http_date.hpp"
#include "web/http/http_token.hpp"
#include "web/http/program_file.hpp"

namespace skerry::web {

namespace asio = boost::asio;

namespace {

// Makes an awaited write return its error code as a value instead of throwing.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Below this a body is cheaper to copy into the socket with its header in
// one write than to send by a second call.
constexpr size_t sendfileFrom = 16 * 1024;

// The response's header as the serializer writes it.
std::string headerBytes(Response& res) {
  http::response_serializer<ContentBody> sr(res);
  // Keeps body bytes out of the header's buffers; without it the first step could hand over both.
  sr.split(true);
  std::string header;
  beast::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const asio::const_buffer b : beast::buffers_range_ref(buffers))
        header.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(asio::buffer_size(buffers));
    });
    if (ec) return {};
  }
  return header;
}

beast::error_code lastError() {
  return {errno, boost::system::system_category()};
}

// Sends a body that lies in the program's file: the header with MSG_MORE,
// so that it leaves with the body's first bytes, then the body by
// sendfile. Whatever the socket does not take at once is written the usual
// way, under the stream's time-out.
asio::awaitable<beast::error_code> writeFromFile(beast::tcp_stream& stream, Response& res,
                                                 std::uint64_t offset) {
  // Lives in the coroutine's frame, so the buffers of the final write stay valid while it is
  // suspended.
  const std::string header = headerBytes(res);
  const std::string_view body = res.body().view();
  auto& socket = stream.socket();
  beast::error_code ec;
  if (header.empty()) co_return http::error::bad_field;
  // The raw calls below must return EAGAIN when the socket is full; in blocking mode they would
  // stall the event loop.
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = socket.native_handle();

  // MSG_NOSIGNAL turns a closed peer into EPIPE rather than a SIGPIPE, which by default ends the
  // process.
  ssize_t sent = ::send(fd, header.data(), header.size(), MSG_MORE | MSG_NOSIGNAL);
  if (sent < 0 && errno != EAGAIN && errno != EINTR) co_return lastError();
  size_t headerSent = sent < 0 ? 0 : static_cast<size_t>(sent);
  size_t bodySent = 0;
  // Body bytes may only follow a complete header; otherwise what is left of both goes to the write
  // at the end.
  if (headerSent == header.size()) {
    // sendfile advances `at` and leaves the descriptor's own position alone, so threads can share
    // the file.
    auto at = static_cast<off_t>(offset);
    const int file = ProgramFile::get().fd();
    while (bodySent < body.size()) {
      sent = ::sendfile(fd, file, &at, body.size() - bodySent);
      if (sent > 0) {
        bodySent += static_cast<size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && errno != EAGAIN) {
        co_return lastError();
      } else {
        break;
      }
    }
  }
  if (headerSent == header.size() && bodySent == body.size()) co_return ec;
  // If the header went out whole and 12000 of 20000 body bytes followed, the first buffer is empty
  // and the second holds the last 8000.
  const std::array<asio::const_buffer, 2> rest{asio::buffer(header) + headerSent,
                                               asio::buffer(body) + bodySent};
  std::tie(ec, std::ignore) = co_await asio::async_write(stream, rest, tuple);
  co_return ec;
}

}  // namespace

std::optional<std::pair<http::status, std::string_view>> readErrorReply(beast::error_code ec) {
  if (ec == http::error::header_limit) {
    return std::pair{http::status::request_header_fields_too_large,
                     "431 Request Header Fields Too Large"};
  }
  if (ec == beast::error::timeout) {
    return std::pair{http::status::request_timeout, "408 Request Timeout"};
  }
  if (ec == http::error::body_limit) {
    return std::pair{http::status::payload_too_large, "413 Request Entity Too Large"};
  }
  // Checked after the two limits, which share this category. Other parse errors get 400; a client
  // that closed the connection, or a socket error, gets no reply.
  if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return std::pair{http::status::bad_request, "400 Bad Request"};
  }
  return std::nullopt;
}

void finishResponse(Response& res, const RequestMessage& msg, bool stopping) {
  const bool head = msg.method() == http::verb::head;
  // Comes before keep_alive, which writes the Connection header according to the version: 1.0 must
  // ask for keep-alive, 1.1 for close.
  res.version(msg.version());
  if (!text::bodyAllowed(static_cast<unsigned>(res.result()))) {
    res.erase(http::field::content_length);
    res.body().assign({});
  } else if (res.find(http::field::content_length) == res.end() && !(head && res.body().empty())) {
    // A length already set stands. A HEAD reply with no body gets none, since 0 could misstate
    // what GET returns.
    res.content_length(res.body().size());
  }
  res.set(http::field::date, httpDateNow());
  res.keep_alive(msg.keep_alive() && !stopping);
}

namespace {

// Through TCP or TLS alike.
template <class Stream>
asio::awaitable<beast::error_code> writeWhole(Stream& stream, Response& res, bool head) {
  beast::error_code ec;
  if (head) {
    // A HEAD reply keeps its Content-Length but must stop after the header.
    http::response_serializer<ContentBody> sr(res);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, tuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, res, tuple);
  }
  co_return ec;
}

template <class Stream>
asio::awaitable<void> writeError(Stream& stream, http::status status, std::string_view text) {
  Response res = textReply(status, text);
  res.set(http::field::date, httpDateNow());
  // The request was not read whole, so where the next one starts is unknown; the reply announces a
  // close.
  res.keep_alive(false);
  res.content_length(res.body().size());
  co_await http::async_write(stream, res, tuple);
}

}  // namespace

asio::awaitable<beast::error_code> writeResponse(beast::tcp_stream& stream, Response& res,
                                                 bool head) {
  if (!head && res.body().size() >= sendfileFrom) {
    // offsetOf finds nothing for text the response owns on the heap, so such a body is written
    // from memory.
    if (const auto offset = ProgramFile::get().offsetOf(res.body().view()))
      co_return co_await writeFromFile(stream, res, *offset);
  }
  co_return co_await writeWhole(stream, res, head);
}

// Kernel TLS would let sendfile encrypt, but it needs the kernel module and
// OpenSSL built for it; the body is in memory anyway, so it is written.
asio::awaitable<beast::error_code> writeResponse(TlsStream& stream, Response& res, bool head) {
  co_return co_await writeWhole(stream, res, head);
}

asio::awaitable<void> writeErrorReply(beast::tcp_stream& stream, http::status status,
                                      std::string_view text) {
  co_await writeError(stream, status, text);
}

asio::awaitable<void> writeErrorReply(TlsStream& stream, http::status status,
                                      std::string_view text) {
  co_await writeError(stream, status, text);
}

}  // namespace skerry::web
