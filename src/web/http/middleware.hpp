#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "web/http/basic_auth.hpp"
#include "web/http/cors.hpp"
#include "web/http/http_message.hpp"
#include "web/http/router.hpp"

namespace skerry::web {

// What the outermost handler decided for one request: a response, or a
// streaming handler with the headers chosen for its response.
struct Routed {
  Response response;
  const StreamHandler* stream = nullptr;
  http::fields streamHeaders;
};

// The outermost handler: CORS in front of the route table, and compression
// in front of that except for paths ending in "/events". Handlers still see
// Accept-Encoding, so that the static files can answer with their stored
// compressed forms; a response that carries a Content-Encoding is not
// compressed again.
Routed middleware(const Router& router, const Cors& cors, Request& req);

// What guards the door: the login when users are configured, and TLS.
struct Door {
  BasicAuth* auth = nullptr;
  bool tls = false;
  LoginMemo* memo = nullptr;  // the connection's, when it has one
};

// The headers of a reply behind a door: a page (HTML) may load scripts,
// styles and connections from its own origin only, and no page may frame
// it; no reply may be sniffed as another type.
void addDoorHeaders(http::fields& out);

// doorMiddleware when it need not wait: no login, a preflight, or a
// connection that sends what it passed the login with; nothing otherwise.
std::optional<Routed> doorMiddlewareAtOnce(const Router& router, const Cors& cors, const Door& door,
                                           Request& req);

// middleware behind a door: a preflight is answered without credentials
// (browsers send none with it), every other request passes the login
// first, and every reply carries the door's headers.
boost::asio::awaitable<Routed> doorMiddleware(const Router& router, const Cors& cors,
                                              const Door& door, Request& req);

}  // namespace skerry::web
