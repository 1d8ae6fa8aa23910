#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "web/http/http_message.hpp"
#include "web/http/stream_connection.hpp"

// Putting a finished response on the wire.
namespace skerry::web {

// The reply to a request that could not be read, or none when the client
// went away. A time-out (beast::error::timeout) is answered: it is given
// only where a request had begun and the socket is still open.
std::optional<std::pair<http::status, std::string_view>> readErrorReply(beast::error_code ec);

// Sets what the wire form needs and the handler does not decide: the
// version and keep-alive of the request, Content-Length (none for a status
// without a body, whose body is dropped; the body's size unless the handler
// set one or a HEAD answer has no body), and Date.
void finishResponse(Response& res, const RequestMessage& msg, bool stopping);

// Writes the response; for HEAD only its header. A large body that lies in
// the program's file goes by sendfile over TCP, by ordinary writes over TLS.
boost::asio::awaitable<beast::error_code> writeResponse(beast::tcp_stream& stream, Response& res,
                                                        bool head);
boost::asio::awaitable<beast::error_code> writeResponse(TlsStream& stream, Response& res,
                                                        bool head);

// A plain-text error reply that closes the connection.
boost::asio::awaitable<void> writeErrorReply(beast::tcp_stream& stream, http::status status,
                                             std::string_view text);
boost::asio::awaitable<void> writeErrorReply(TlsStream& stream, http::status status,
                                             std::string_view text);

}  // namespace skerry::web
