/*
 * Puts a prepared set of static content behind the router. Registration gives the router the same
 * handler under one pattern per item. For a request, that handler strips the base path, looks up
 * the entry, lets serveStatic decide the answer and turns it into a Response.
 */
#include "web/static/static_routes.hpp"

#include <string>
#include <utility>

#include "log/limiter.hpp"
#include "web/http/real_ip.hpp"
#include "web/static/base_path.hpp"
#include "web/static/static_reply.hpp"

namespace skerry::web {

namespace {

StaticRequest staticRequest(const Request& req) {
  return {
      .method = req.msg->method_string(),
      .ifMatch = req.header(http::field::if_match),
      .ifNoneMatch = req.header(http::field::if_none_match),
      .ifModifiedSince = req.header(http::field::if_modified_since),
      .ifUnmodifiedSince = req.header(http::field::if_unmodified_since),
      .ifRange = req.header(http::field::if_range),
      .range = req.header(http::field::range),
      .acceptEncoding = req.header(http::field::accept_encoding),
      .upgrade = req.msg->find(http::field::upgrade) != req.msg->end(),
  };
}

Response toResponse(StaticReply reply) {
  Response res;
  res.result(reply.status);
  for (auto& [name, value] : reply.headers) res.set(name, std::move(value));
  // Only a lone view can be sent by reference. A string piece, such as the 416 message, dies with
  // the reply and is copied below.
  if (reply.body.size() == 1 && std::holds_alternative<std::string_view>(reply.body.front())) {
    // The common case: bytes of the served set, which outlive the response.
    const auto bytes = std::get<std::string_view>(reply.body.front());
    res.body().refer({bytes.data(), bytes.size()});
  } else if (!reply.body.empty()) {
    // A multipart answer: rare, so it is joined rather than sent in pieces.
    std::string& text = res.body().text();
    text.reserve(reply.bodySize());
    for (const auto& piece : reply.body) text.append(bytesOf(piece));
  }
  return res;
}

}  // namespace

Status registerStaticRoutes(std::shared_ptr<const StaticContent> content, Router& router) {
  // Capturing the shared pointer by value keeps the content alive for as long as a copy of the
  // handler exists.
  Handler handler = [content](const Request& req) { return staticContentHandler(*content, req); };
  for (const auto& item : content->items()) {
    const auto pattern = staticRoutePattern(content->basePath(), item.requestPath);
    // The first refused pattern ends registration; those added before it are not withdrawn.
    if (auto s = router.handle(pattern, handler); !s) return s;
  }
  return {};
}

Response staticContentHandler(const StaticContent& content, const Request& req) {
  const auto path = stripBasePath(content.basePath(), req.path);
  // Entries are looked up without the base path, and a path outside it ends as not found too.
  const scIndexEntry* entry = path ? content.find(*path) : nullptr;
  if (!entry) {
    log::clientError("http: static: entry not found",
                     {"path", log::ClientText(path ? *path : req.path)}, {"ip", clientIP(req)});
    return notFound();
  }
  return toResponse(serveStatic(*entry, staticRequest(req)));
}

}  // namespace skerry::web
