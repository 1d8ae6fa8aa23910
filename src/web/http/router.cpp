/*
 * Keeps routes in a flat list and finds the best one for a request by scanning it. Patterns and
 * request paths are cut by the same splitter, so a route and a path compare segment by segment;
 * registration also rejects malformed and repeated patterns. A match holds pointers into the list,
 * so adding a route may leave earlier matches dangling, and registration has to be over before
 * concurrent matching starts, as nothing here locks.
 */
#include "web/http/router.hpp"

#include <algorithm>

namespace skerry::web {

namespace {

// "/a/b" gives a, b; "/" gives one empty segment; "/a/" gives a and an
// empty segment.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// An empty route method accepts every method. The comparison is case-sensitive, so "get" does not
// reach a GET route.
bool methodAllowed(std::string_view routeMethod, std::string_view method) {
  return routeMethod.empty() || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

}  // namespace

Status Router::handle(std::string_view pattern, Handler handler) {
  Route route;
  route.handler = std::move(handler);
  return add(pattern, std::move(route));
}

Status Router::handleStream(std::string_view pattern, StreamHandler handler) {
  Route route;
  route.stream = std::move(handler);
  return add(pattern, std::move(route));
}

Status Router::add(std::string_view pattern, Route route) {
  const size_t space = pattern.find(' ');
  if (space != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, space));
    pattern.remove_prefix(space + 1);
  }
  if (pattern.empty() || pattern.front() != '/') {
    return fail("invalid route pattern " + std::string(pattern));
  }
  auto parts = splitPath(pattern);
  // "{$}" becomes an empty literal, so "/a/{$}" is stored as a and "" and matches only "/a/". A
  // trailing slash drops its empty segment instead: "/a/" is stored as a with subtree set, and "/"
  // as no segments at all.
  if (parts.back() == "{$}") {
    parts.back() = "";
  } else if (parts.back().empty()) {
    route.subtree = true;
    parts.pop_back();
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    Segment seg;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      seg.text = std::string(part.substr(1, part.size() - 2));
      seg.wildcard = true;
      if (seg.text.empty() || seg.text == "$") {
        return fail("invalid wildcard in route pattern " + std::string(pattern));
      }
    } else {
      seg.text = std::string(part);
    }
    route.segments.push_back(std::move(seg));
  }
  for (const auto& other : routes_) {
    if (other.method != route.method || other.subtree != route.subtree ||
        other.segments.size() != route.segments.size()) {
      continue;
    }
    // Wildcard names do not count: "/a/{x}" and "/a/{y}" match the same paths, so the second is
    // refused.
    const bool same =
        std::equal(other.segments.begin(), other.segments.end(), route.segments.begin(),
                   [](const auto& a, const auto& b) {
                     return a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
                   });
    if (same) return fail("route pattern " + std::string(pattern) + " is registered twice");
  }
  routes_.push_back(std::move(route));
  return {};
}

bool Router::matches(const Route& route, const std::vector<std::string>& segments,
                     std::vector<std::pair<std::string, std::string>>* values) {
  const size_t n = route.segments.size();
  // A subtree needs at least one segment beyond its own, possibly an empty one: "/a/" has n = 1
  // and takes "/a/" (2 segments) and "/a/b", but not "/a".
  if (route.subtree ? segments.size() <= n : segments.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const Segment& seg = route.segments[i];
    if (seg.wildcard ? segments[i].empty() : seg.text != segments[i]) return false;
  }
  if (values) {
    values->clear();
    for (size_t i = 0; i < n; ++i) {
      if (route.segments[i].wildcard) values->emplace_back(route.segments[i].text, segments[i]);
    }
  }
  return true;
}

// Expects two routes that match the same path. The first position where one is literal and the
// other a wildcard decides: for "/a/b", "/a/{x}" beats "/{y}/b". After that an exact route beats a
// subtree, a longer subtree a shorter one, and a route with a method one without.
bool Router::moreSpecific(const Route& a, const Route& b) {
  const size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  if (a.subtree != b.subtree) return !a.subtree;
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  return !a.method.empty() && b.method.empty();
}

Router::Match Router::match(std::string_view method, std::string_view rawPath) const {
  std::vector<std::string> segments;
  for (std::string_view part : splitPath(rawPath)) {
    auto decoded = percentDecode(part);
    // A segment that does not decode is kept as sent rather than failing the request.
    segments.push_back(decoded ? std::move(*decoded) : std::string(part));
  }

  Match m;
  const Route* best = nullptr;
  std::vector<std::string_view> allowed;
  for (const auto& route : routes_) {
    if (!matches(route, segments, nullptr)) continue;
    if (!methodAllowed(route.method, method)) {
      allowed.push_back(route.method);
      if (route.method == "GET") allowed.push_back("HEAD");
      continue;
    }
    // Only a strictly more specific route replaces the best, so on a tie the one registered first
    // stays.
    if (!best || moreSpecific(route, *best)) best = &route;
  }
  if (best) {
    m.status = http::status::ok;
    matches(*best, segments, &m.values);
    m.handler = best->handler ? &best->handler : nullptr;
    m.stream = best->stream ? &best->stream : nullptr;
  } else if (!allowed.empty()) {
    m.status = http::status::method_not_allowed;
    // std::unique drops only neighbours, hence the sort: GET and POST routes that refuse a DELETE
    // give "GET, HEAD, POST".
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    for (std::string_view a : allowed) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += a;
    }
  }
  return m;
}

Response Router::reply(Match m, Request& req) {
  if (m.status == http::status::method_not_allowed) return methodNotAllowed(m.allow);
  if (!m.handler) return notFound();
  req.values = std::move(m.values);
  return (*m.handler)(req);
}

Response methodNotAllowed(std::string_view allow) {
  Response res = textReply(http::status::method_not_allowed, "Method Not Allowed");
  res.set(http::field::allow, allow);
  return res;
}

}  // namespace skerry::web
