/*
 * Decides which cross-origin requests may have their replies read, and writes the headers that say
 * so. A preflight gets its complete answer from preflight, while other requests keep their own
 * response and have fields added by addHeaders. Both ask allowOrigin, where an empty string means
 * refusal, and both express a refusal by leaving the allow headers out, not by an error status.
 */
#include "web/http/cors.hpp"

#include <algorithm>
#include <array>

#include "web/http/http_token.hpp"

namespace skerry::web {

namespace {

constexpr std::array<std::string_view, 3> allowedMethods{"GET", "POST", "HEAD"};
// Names are lowered before the lookup, so entries here must be in lower case, as those of
// allowedMethods must be in upper case.
constexpr std::array<std::string_view, 3> allowedHeaders{"accept", "content-type",
                                                         "x-requested-with"};

bool methodAllowed(std::string_view method) {
  const std::string m = text::asciiUpper(method);
  // OPTIONS passes without being in the table. An empty method, as from a missing header, is
  // refused.
  return m == "OPTIONS" ||
         std::find(allowedMethods.begin(), allowedMethods.end(), m) != allowedMethods.end();
}

// Every header named in the comma list must be one of the allowed ones.
bool headersAllowed(std::string_view list) {
  bool allowed = true;
  text::forEachListItem(list, [&](std::string_view item) {
    const std::string name = text::asciiLower(text::trimBytes(item, text::ows));
    // Empty items pass, so "accept,,content-type" is fine and an empty list asks for nothing.
    allowed = name.empty() ||
              std::find(allowedHeaders.begin(), allowedHeaders.end(), name) != allowedHeaders.end();
    // The walk has to end at the first refusal, since a later allowed item would overwrite the
    // verdict.
    return allowed;
  });
  return allowed;
}

}  // namespace

Cors::Cors(std::string_view origin, bool allowPrivateNetwork)
    : allOrigins_(origin == "*"),
      origin_(text::asciiLower(origin)),
      allowPrivateNetwork_(allowPrivateNetwork) {}

bool Cors::isPreflight(const Request& req) {
  return req.method() == http::verb::options &&
         req.msg->find(http::field::access_control_request_method) != req.msg->end();
}

bool Cors::originAllowed(std::string_view origin) const {
  return allOrigins_ || text::asciiLower(origin) == origin_;
}

std::string Cors::allowOrigin(std::string_view origin) const {
  // A request without an Origin gets no allow header, even when every origin is allowed.
  if (origin.empty() || !originAllowed(origin)) return {};
  // Echoes the origin as the request spelled it, not the lowered copy, because browsers compare
  // the value exactly.
  return allOrigins_ ? std::string("*") : std::string(origin);
}

Response Cors::preflight(const Request& req) const {
  Response res(http::status::no_content, 11);
  // Set before the checks, so that caches tell refusals apart by the same request headers as
  // grants.
  res.insert(http::field::vary, allowPrivateNetwork_ ? "Origin, Access-Control-Request-Method, "
                                                       "Access-Control-Request-Headers, "
                                                       "Access-Control-Request-Private-Network"
                                                     : "Origin, Access-Control-Request-Method, "
                                                       "Access-Control-Request-Headers");
  const std::string origin = allowOrigin(req.header(http::field::origin));
  const std::string_view method = req.header(http::field::access_control_request_method);
  const std::string_view headers =
      text::trimBytes(req.header(http::field::access_control_request_headers), text::ows);
  if (origin.empty() || !methodAllowed(method) || !headersAllowed(headers)) return res;

  res.set(http::field::access_control_allow_origin, origin);
  // Names just the method asked for, and the next line just the headers asked for; both have
  // passed the checks above.
  res.set(http::field::access_control_allow_methods, text::asciiUpper(method));
  if (!headers.empty()) res.set(http::field::access_control_allow_headers, headers);
  if (allowPrivateNetwork_ && req.header("Access-Control-Request-Private-Network") == "true") {
    res.set("Access-Control-Allow-Private-Network", "true");
  }
  return res;
}

void Cors::addHeaders(const Request& req, http::fields& out) const {
  // insert adds a field beside any Vary already present, where set would replace it.
  out.insert(http::field::vary, "Origin");
  const std::string origin = allowOrigin(req.header(http::field::origin));
  if (origin.empty() || !methodAllowed(req.msg->method_string())) return;
  out.set(http::field::access_control_allow_origin, origin);
}

}  // namespace skerry::web
