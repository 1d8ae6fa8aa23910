/*
 * Decides by the Host header whether a request may be served. hostName cuts the port and brackets
 * off, for the header and the external host alike; hostAllowed then accepts a loopback name or a
 * match with the external one.
 */
#include "web/server/host_check.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "text/ascii.hpp"

namespace skerry::web {

namespace {

// True for empty text as well, so "host:" passes as a host without a port.
bool isPort(std::string_view text) {
  return std::all_of(text.begin(), text.end(), text::isAsciiDigit);
}

bool isLoopback(std::string_view name, bool bracketed) {
  boost::system::error_code ec;
  if (bracketed) {
    const auto v6 = boost::asio::ip::make_address_v6(std::string(name), ec);
    return !ec && v6.is_loopback();
  }
  if (text::equalsNoCase(name, "localhost")) return true;
  constexpr std::string_view under = ".localhost";
  // Strictly longer, so that ".localhost" with nothing before the dot does not count.
  if (name.size() > under.size() &&
      text::equalsNoCase(name.substr(name.size() - under.size()), under)) {
    return true;
  }
  const auto v4 = boost::asio::ip::make_address_v4(std::string(name), ec);
  return !ec && v4.is_loopback();
}

}  // namespace

// The result is a view into `authority`, which must outlive it.
std::optional<std::string_view> hostName(std::string_view authority) {
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return std::nullopt;
    return authority.substr(1, close - 1);
  }
  const size_t colon = authority.find(':');
  // The first colon must start the port, so an IPv6 literal without brackets, such as "::1", is
  // turned down.
  if (colon != std::string_view::npos && !isPort(authority.substr(colon + 1))) return std::nullopt;
  const std::string_view name = authority.substr(0, colon);
  if (name.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return name;
}

bool hostAllowed(std::string_view host, std::string_view externalHost) {
  if (externalHost.empty()) return true;
  const auto name = hostName(host);
  if (!name || name->empty()) return false;
  // hostName has dropped the brackets, so the original text tells whether to parse the name as
  // IPv6.
  if (isLoopback(*name, host.starts_with('['))) return true;
  const auto external = hostName(externalHost);
  return external && text::equalsNoCase(*name, *external);
}

}  // namespace skerry::web
