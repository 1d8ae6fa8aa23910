/*
 * Decides which cross-origin requests get CORS response headers and builds the whole reply to a
 * preflight. Both preflight and addHeaders take the allowed origin from allowOrigin and the
 * verdict on the method from methodAllowed; a preflight must also pass headersAllowed. A refusal
 * is no error status: the reply just lacks the Access-Control-Allow headers, and the browser then
 * blocks the page. Nothing here changes the object after construction.
 */
#include "web/cors.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace skerry::web {

namespace {

constexpr std::array<std::string_view, 3> allowedMethods{"GET", "POST", "HEAD"};
constexpr std::array<std::string_view, 3> allowedHeaders{"accept", "content-type",
                                                         "x-requested-with"};

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty method matches nothing, so a preflight without a requested method is refused.
bool methodAllowed(std::string_view method) {
  const std::string m = upper(method);
  return m == "OPTIONS" ||
         std::find(allowedMethods.begin(), allowedMethods.end(), m) != allowedMethods.end();
}

// Every header named in the comma list must be one of the allowed ones.
bool headersAllowed(std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // Without a comma, find gives npos and substr takes the whole rest. For "Accept, X-Foo" the
    // first pass looks up "accept" and goes on, the second looks up "x-foo" and refuses the list.
    const std::string name = lower(trim(list.substr(0, comma)));
    // Empty entries are skipped, so "accept,,content-type" passes, as does an empty list.
    if (!name.empty() &&
        std::find(allowedHeaders.begin(), allowedHeaders.end(), name) == allowedHeaders.end()) {
      return false;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

Cors::Cors(std::string_view origin, bool allowPrivateNetwork)
    : allOrigins_(origin == "*"),
      origin_(lower(origin)),
      allowPrivateNetwork_(allowPrivateNetwork) {}

bool Cors::isPreflight(const Request& req) {
  return req.method() == http::verb::options &&
         req.msg->find(http::field::access_control_request_method) != req.msg->end();
}

bool Cors::originAllowed(std::string_view origin) const {
  return allOrigins_ || lower(origin) == origin_;
}

std::string Cors::allowOrigin(std::string_view origin) const {
  // A request without an Origin header gets an empty result even when all origins are allowed;
  // callers read empty as refused.
  if (origin.empty() || !originAllowed(origin)) return {};
  // A single allowed origin is echoed in the client's own spelling, since the browser compares it
  // with what it sent.
  return allOrigins_ ? std::string("*") : std::string(origin);
}

Response Cors::preflight(const Request& req) const {
  Response res(http::status::no_content, 11);
  // Vary is set before any check, so that a cache keeps refusals apart by origin too.
  res.insert(http::field::vary, allowPrivateNetwork_ ? "Origin, Access-Control-Request-Method, "
                                                       "Access-Control-Request-Headers, "
                                                       "Access-Control-Request-Private-Network"
                                                     : "Origin, Access-Control-Request-Method, "
                                                       "Access-Control-Request-Headers");
  const std::string origin = allowOrigin(req.header(http::field::origin));
  const std::string_view method = req.header(http::field::access_control_request_method);
  const std::string_view headers = trim(req.header(http::field::access_control_request_headers));
  if (origin.empty() || !methodAllowed(method) || !headersAllowed(headers)) return res;

  res.set(http::field::access_control_allow_origin, origin);
  res.set(http::field::access_control_allow_methods, upper(method));
  if (!headers.empty()) res.set(http::field::access_control_allow_headers, headers);
  if (allowPrivateNetwork_ && req.header("Access-Control-Request-Private-Network") == "true") {
    res.set("Access-Control-Allow-Private-Network", "true");
  }
  return res;
}

void Cors::addHeaders(const Request& req, http::fields& out) const {
  // Inserted rather than set, to keep a Vary field that the reply already has.
  out.insert(http::field::vary, "Origin");
  const std::string origin = allowOrigin(req.header(http::field::origin));
  if (origin.empty() || !methodAllowed(req.msg->method_string())) return;
  out.set(http::field::access_control_allow_origin, origin);
}

}  // namespace skerry::web
