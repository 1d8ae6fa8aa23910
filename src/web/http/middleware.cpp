/*
 * Runs one request through login, CORS, routing and compression. Both door functions call
 * middleware once the request may pass, then add the door's headers to whichever set of fields
 * will be sent: the stream's or the response's. A streaming match comes back unstarted, with only
 * its headers chosen.
 */
#include "web/http/middleware.hpp"

#include "log/limiter.hpp"
#include "text/ascii.hpp"
#include "web/http/compress.hpp"
#include "web/http/real_ip.hpp"

namespace skerry::web {

namespace {

// Adds a Vary line unless one already names exactly this header.
void addVary(http::fields& fields, std::string_view name) {
  // A line naming several headers does not count, so "Origin, Accept-Encoding" gains a second
  // line; `insert` keeps the existing ones, where `set` would replace them.
  const auto [first, last] = fields.equal_range(http::field::vary);
  for (auto it = first; it != last; ++it) {
    if (text::equalsNoCase(it->value(), name)) return;
  }
  fields.insert(http::field::vary, name);
}

}  // namespace

Routed middleware(const Router& router, const Cors& cors, Request& req) {
  Routed d;
  const RequestMessage& msg = *req.msg;
  const bool compressible = !req.path.ends_with("/events");
  const Encoding encoding = compressible ? replyEncoding(msg) : Encoding::none;

  Response& res = d.response;
  if (Cors::isPreflight(req)) {
    res = cors.preflight(req);
  } else {
    Router::Match m = router.match(msg.method_string(), req.rawPath);
    if (m.stream) {
      // The streaming handler runs after this returns, so the wildcards' values go into the
      // caller's request.
      req.values = std::move(m.values);
      d.stream = m.stream;
      if (compressible) addVary(d.streamHeaders, "Accept-Encoding");
      cors.addHeaders(req, d.streamHeaders);
      return d;
    }
    res = Router::reply(std::move(m), req);
    cors.addHeaders(req, res);
  }
  if (compressible) {
    // Added whether or not the body ends up compressed, since the reply could differ for another
    // client and caches must know.
    addVary(res, "Accept-Encoding");
    // A failure is only logged; the response is still returned.
    if (auto s = compressResponse(encoding, msg.method(), res); !s) {
      log::clientWarn("failed to compress response", {"error", s.error()}, {"ip", clientIP(req)});
    }
  }
  return d;
}

// Reads the final Content-Type, hence the calls after middleware.
void addDoorHeaders(http::fields& out) {
  out.set("X-Content-Type-Options", "nosniff");
  // Only pages can be framed or run scripts; the policy's two hundred bytes
  // stay off every API reply.
  if (!out[http::field::content_type].starts_with("text/html")) return;
  out.set("Content-Security-Policy",
          "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
          "img-src 'self' data:; font-src 'self' data:; object-src 'none'; base-uri 'self'; "
          "form-action 'self'; frame-ancestors 'none'");
  out.set("X-Frame-Options", "DENY");
}

std::optional<Routed> doorMiddlewareAtOnce(const Router& router, const Cors& cors, const Door& door,
                                           Request& req) {
  const bool passes = door.auth == nullptr || Cors::isPreflight(req) ||
                      (door.memo != nullptr && BasicAuth::remembered(req, *door.memo));
  // Nothing has been routed yet, so the caller can still go through doorMiddleware.
  if (!passes) return std::nullopt;
  Routed d = middleware(router, cors, req);
  addDoorHeaders(d.stream ? d.streamHeaders : d.response);
  return d;
}

boost::asio::awaitable<Routed> doorMiddleware(const Router& router, const Cors& cors,
                                              const Door& door, Request& req) {
  if (door.auth != nullptr && !Cors::isPreflight(req)) {
    std::optional<Response> refused;
    if (door.memo != nullptr) {
      refused = co_await door.auth->check(req, *door.memo);
    } else {
      refused = co_await door.auth->check(req);
    }
    if (refused) {
      // A refusal skips middleware, so its door headers are added here.
      Routed d;
      d.response = std::move(*refused);
      addDoorHeaders(d.response);
      co_return d;
    }
  }
  Routed d = middleware(router, cors, req);
  addDoorHeaders(d.stream ? d.streamHeaders : d.response);
  co_return d;
}

}  // namespace skerry::web
