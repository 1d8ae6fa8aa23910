#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/http/http_message.hpp"

namespace skerry::web {

// Cross-origin resource sharing for browsers that load the dashboard from
// elsewhere (a reverse proxy's address). Credentials are never allowed;
// no headers are exposed and preflight answers carry no max-age.
class Cors {
 public:
  // `origin` is the only origin allowed, compared ignoring case; "*" allows
  // every origin.
  explicit Cors(std::string_view origin, bool allowPrivateNetwork = true);

  // An OPTIONS request that carries Access-Control-Request-Method.
  static bool isPreflight(const Request& req);
  // The middleware's own answer to a preflight: 204, never passed on.
  Response preflight(const Request& req) const;
  // The headers of an ordinary request's response.
  void addHeaders(const Request& req, http::fields& out) const;

 private:
  bool originAllowed(std::string_view origin) const;
  // Empty when the origin may not read the response.
  std::string allowOrigin(std::string_view origin) const;

  bool allOrigins_ = false;
  std::string origin_;  // lower case
  bool allowPrivateNetwork_;
};

}  // namespace skerry::web
