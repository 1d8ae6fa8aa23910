/*
 * Works out how many connections the open-files limit allows, and turns away those beyond it. The
 * limit, less the descriptors needed elsewhere, gives the total cap, and a share of that the cap
 * for one address. refuseConnection answers over plain TCP or TLS and then drains the client's
 * input before closing; RefusalLog condenses the refusals into few records.
 */
#include "web/server/connection_cap.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/write.hpp>

#include "log/log.hpp"
#include "text/system_error.hpp"
#include "web/http/http_date.hpp"
#include "web/http/http_message.hpp"
#include "web/http/stream_connection.hpp"

namespace skerry::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// For the whole of a refusal: the reply and the wait for the client's end.
constexpr auto refusalDeadline = std::chrono::seconds(2);
// What a refused client may still send before it is cut off.
constexpr size_t refusalDrainLimit = 64 * 1024;

}  // namespace

size_t connectionCap(size_t openFiles, size_t servers, size_t loops) {
  constexpr size_t margin = 64;
  constexpr size_t least = 16;
  // With 1024 files, 10 servers and 4 loops: 20 + 12 + 16 + 64 = 112 are reserved and 912 are
  // left.
  const size_t reserve = 2 * servers + 3 * loops + refusalReserve + margin;
  // Compared before subtracting, as the unsigned difference would wrap. A limit of 120 with the
  // same reserve of 112 gives 16, not 8.
  return openFiles > reserve + least ? openFiles - reserve : least;
}

size_t addressCap(size_t cap, double share) {
  const double n = std::floor(static_cast<double>(cap) * share);
  // A share of 0.25 of 912 gives 228, one of 0.001 is lifted from 0 to 1, and one above 1 is held
  // to the cap.
  return n < 1 ? 1 : static_cast<size_t>(std::min(n, static_cast<double>(cap)));
}

size_t openFilesLimit() {
  struct rlimit lim;
  // No limit, or one that cannot be read, counts as the largest number, so connectionCap then
  // hardly restricts anything.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(lim.rlim_cur);
}

Status raiseOpenFilesLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(text::errnoText(errno));
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(text::errnoText(errno));
  return {};
}

asio::ip::address clientAddress(const asio::ip::address& peer) {
  // An IPv6 socket reports an IPv4 client as a mapped address; unmapped, the client has one form
  // whichever socket took it.
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
  }
  return peer;
}

namespace {

template <class Stream>
asio::awaitable<beast::error_code> writeRefusal(Stream& stream) {
  Response res = textReply(http::status::service_unavailable, "503 Service Unavailable");
  res.set(http::field::retry_after, "5");
  res.set(http::field::date, httpDateNow());
  res.keep_alive(false);
  res.content_length(res.body().size());
  auto [ec, n] = co_await http::async_write(stream, res, tuple);
  co_return ec;
}

}  // namespace

asio::awaitable<void> refuseConnection(tcp::socket socket,
                                       std::shared_ptr<asio::ssl::context> tls) {
  beast::tcp_stream stream(std::move(socket));
  // Set once and not renewed, so the handshake, the reply and the drain share the two seconds.
  stream.expires_after(refusalDeadline);
  beast::error_code ec;
  if (tls) {
    TlsStream secure(stream, *tls);
    std::tie(ec) = co_await secure.async_handshake(tuple);
    if (!ec) ec = co_await writeRefusal(secure);
    if (!ec) secure.notifyClose();
  } else {
    ec = co_await writeRefusal(stream);
  }
  if (!ec) {
    // Ends the sending side only, so the client sees the end of the reply while its input is still
    // read. A failure here skips the drain.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Closing with the request unread would reset the connection, which can
    // discard the reply before the client has read it.
    std::array<char, 2048> sink;
    size_t n = 0;
    // Ends at the client's close, an error, the deadline or the limit. Over TLS these are raw
    // encrypted bytes, read past the TLS layer since nobody looks at them.
    for (size_t drained = 0; !ec && drained < refusalDrainLimit; drained += n) {
      std::tie(ec, n) = co_await stream.async_read_some(asio::buffer(sink), tuple);
    }
  }
  stream.close();
}

void RefusalLog::refused(std::string_view ip, std::chrono::steady_clock::time_point now) {
  ++unrecorded_;
  const bool newBurst = now - lastRefusal_ >= std::chrono::seconds(10);
  lastRefusal_ = now;
  // With a refusal every 3 s, the first is recorded at once with a count of 1, and the one at 60 s
  // with a count of 20. Refusals not recorded when a burst ends are counted in the next record.
  if (!newBurst && now - lastRecord_ < std::chrono::minutes(1)) return;
  log::warn(message_, {"limit", static_cast<int64_t>(limit_)},
            {"closed", static_cast<int64_t>(unrecorded_)},
            ip.empty() ? log::Attr{} : log::Attr{"ip", ip});
  lastRecord_ = now;
  unrecorded_ = 0;
}

}  // namespace skerry::web
