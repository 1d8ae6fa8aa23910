#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"

namespace skerry::web {

// The address to bind for a listen text "host:port": an empty host listens
// on every interface, IPv6 and IPv4 together where the system allows.
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolveListen(
    std::string_view listen);

// Opens, binds and listens; the error names the listen text as given.
Status bindAcceptor(boost::asio::ip::tcp::acceptor& acceptor,
                    boost::asio::ip::tcp::endpoint endpoint, std::string_view listen);

}  // namespace skerry::web
