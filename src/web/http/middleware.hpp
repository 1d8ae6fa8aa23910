#pragma once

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

}  // namespace skerry::web
