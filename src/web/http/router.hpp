#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "web/http/http_message.hpp"

namespace skerry::web {

class StreamConnection;

// Maps a request to its response. Handlers run on the connection's executor,
// concurrently with each other, so they only read shared state.
using Handler = std::function<Response(const Request&)>;

// A handler that keeps the connection for itself, writing as long as it
// likes (the event stream); the connection closes when it returns.
using StreamHandler =
    std::function<boost::asio::awaitable<void>(const Request&, StreamConnection&)>;

// The route table: a route is a method and a path pattern. In a pattern,
// "{name}" matches one non-empty path segment (its decoded text is the
// request's path value), a final "{$}" matches only the path up to it, and
// a final "/" otherwise matches every path below. A GET route also answers
// HEAD. When two routes match, the more specific wins: literal segments
// before wildcards, from the left.
class Router {
 public:
  // Patterns are "[METHOD ]PATH", e.g. "GET /api/v1/server/{name}".
  Status handle(std::string_view pattern, Handler handler);
  Status handleStream(std::string_view pattern, StreamHandler handler);

  struct Match {
    http::status status = http::status::not_found;  // ok, not_found or method_not_allowed
    const Handler* handler = nullptr;
    const StreamHandler* stream = nullptr;
    std::vector<std::pair<std::string, std::string>> values;
    std::string allow;  // for method_not_allowed: "GET, HEAD"
  };
  // `rawPath` is the path as sent: segments are split there and then
  // decoded, so an escaped slash stays inside its segment.
  Match match(std::string_view method, std::string_view rawPath) const;

  // Runs the matched handler with the path values, or gives the 404 or 405
  // reply. Stream routes are not run here: they answer as if absent.
  static Response reply(Match m, Request& req);

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string method;  // empty: every method
    std::vector<Segment> segments;
    bool subtree = false;
    Handler handler;
    StreamHandler stream;
  };

  Status add(std::string_view pattern, Route route);
  static bool matches(const Route& route, const std::vector<std::string>& segments,
                      std::vector<std::pair<std::string, std::string>>* values);
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

// The 405 reply, with the methods that the path allows.
Response methodNotAllowed(std::string_view allow);

}  // namespace skerry::web
