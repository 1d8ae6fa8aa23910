/*
 * Turns a listen text into an endpoint, and an endpoint into a listening socket. resolveListen
 * builds the endpoint directly when only a port number is given and asks the resolver otherwise.
 * An empty host becomes the IPv6 "any" address, which bindAcceptor takes to mean every interface
 * of both families, falling back to IPv4 when an IPv6 socket cannot be opened.
 */
#include "web/server/listener.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "text/system_error.hpp"

namespace skerry::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string listenError(std::string_view listen, const beast::error_code& ec) {
  return "listen tcp " + std::string(listen) + ": bind: " + text::errnoText(ec.value());
}

}  // namespace

asio::awaitable<Result<tcp::endpoint>> resolveListen(std::string_view listen) {
  // The last colon, as an IPv6 host has its own: "[::1]:8080" gives "[::1]" and "8080", and the
  // brackets go below.
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) co_return fail("listen tcp: missing port in address");
  std::string host(listen.substr(0, colon));
  const std::string port(listen.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  // True for an empty port too, which becomes port 0: the system picks a free one.
  const bool numeric = std::all_of(port.begin(), port.end(), ::isdigit);
  // The length is tested first, so std::stoul never gets more digits than it can hold; "70000"
  // passes that test and fails the second.
  if (numeric && !port.empty() && (port.size() > 5 || std::stoul(port) > 65535)) {
    co_return fail("listen tcp: address " + port + ": invalid port");
  }
  if (host.empty() && numeric) {
    const auto number = static_cast<unsigned short>(port.empty() ? 0 : std::stoul(port));
    co_return tcp::endpoint(asio::ip::address_v6::any(), number);
  }
  // Named, not temporaries in the awaited call: g++ 12 mishandles those.
  const std::string lookupHost = host.empty() ? "0.0.0.0" : host;
  // A port may also be a service name such as "http", which the resolver turns into its number.
  const std::string lookupPort = port.empty() ? "0" : port;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(
      lookupHost, lookupPort, tcp::resolver::passive | tcp::resolver::address_configured, tuple);
  if (ec || results.empty()) {
    co_return fail("listen tcp: lookup " + (host.empty() ? port : host) + ": " + ec.message());
  }
  // Like most servers, a name with both kinds of address listens on IPv4.
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      chosen = r.endpoint();
      break;
    }
  }
  // With an empty host the lookup served only to find the port's number; its address is replaced.
  if (host.empty()) chosen.address(asio::ip::address_v6::any());
  co_return chosen;
}

Status bindAcceptor(tcp::acceptor& acceptor, tcp::endpoint endpoint, std::string_view listen) {
  beast::error_code ec;
  const bool anyV6 = endpoint.address() == asio::ip::address_v6::any();
  acceptor.open(endpoint.protocol(), ec);
  // Only the "any" address falls back; a specific IPv6 address that cannot be opened is an error.
  if (ec && anyV6) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    ec = {};
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(listenError(listen, ec));
  // Both options must be set before bind. This one lets a restarted daemon bind while old
  // connections still linger on the port.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Turned off so that the one IPv6 socket takes IPv4 clients too; skipped after the fallback,
  // whose socket is IPv4.
  if (anyV6 && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  // A failure to set an option is dropped; bind and listen decide the outcome.
  ec = {};
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Closed again, so that a failed call leaves no open socket in the caller's acceptor.
    acceptor.close();
    return fail(listenError(listen, ec));
  }
  return {};
}

}  // namespace skerry::web
