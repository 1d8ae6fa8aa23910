#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "web/content_index.hpp"

namespace skerry::web {

// The parts of a request that serving a static file reads. Views into the
// request; an empty header counts as absent.
struct StaticRequest {
  std::string_view method{};
  std::string_view ifMatch{};
  std::string_view ifNoneMatch{};
  std::string_view ifModifiedSince{};
  std::string_view ifUnmodifiedSince{};
  std::string_view ifRange{};
  std::string_view range{};
  std::string_view acceptEncoding{};
  bool upgrade = false;  // the request has an Upgrade header
};

// A piece of a response body: bytes of the served set, which outlive every
// response, or text made for this response (multipart boundaries and part
// headers).
using BodyPiece = std::variant<std::string_view, std::string>;

std::string_view bytesOf(const BodyPiece& piece);

// What to answer. The server sets the headers in this order and sends the
// pieces as they are; Content-Length is among the headers whenever the
// answer has one (for HEAD too, where the body is left out), so it must not
// be recomputed from the body.
struct StaticReply {
  unsigned status = 200;
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::vector<BodyPiece> body;
  // "gzip" or "deflate" when the body is the stored compressed form: the
  // headers already carry Content-Encoding and Vary, and the response must
  // not be compressed again. Empty otherwise, and the response is compressed
  // like any other.
  std::string_view contentEncoding;

  // The value of a header of this reply; nullptr when it is not set.
  const std::string* header(std::string_view name) const;
  size_t bodySize() const;
};

// The standard serving routine for one file: Last-Modified, the entity-tag
// and date preconditions, If-Range, single and multipart ranges, and the
// stored compressed form when the client's chosen encoding has one.
StaticReply serveStatic(const scIndexEntry& entry, const StaticRequest& request);

// The files served under one base path, made once at start-up. Without a
// base path they are the static index as it is. With one, the page and the
// style sheets are rewritten so that the root paths they refer to (the
// script, the style sheet, the icon, the fonts) and the page's relative
// links lie under the base path; a rewritten file gets the ETag and the
// compressed forms of its new bytes and keeps its modification time.
class StaticContent {
 public:
  static StaticContent make(std::span<const scIndexItem> index, std::string_view basePath);
  static StaticContent make(std::string_view basePath) { return make(staticIndex(), basePath); }

  // The entry for a request path as the handler sees it (base path removed).
  const scIndexEntry* find(std::string_view requestPath) const;

  std::span<const scIndexItem> items() const { return items_; }
  // Normalised: empty, or "/" and a path that does not end with "/".
  const std::string& basePath() const { return basePath_; }

 private:
  std::string_view keep(std::string bytes);

  std::string basePath_;
  std::vector<scIndexItem> items_;
  // Bytes of the rewritten files; each string stays where it is when the
  // object moves, so the views in items_ remain valid.
  std::vector<std::unique_ptr<const std::string>> owned_;
};

// Leading and trailing white space and every leading and trailing "/"
// removed, then one "/" in front if anything is left: " /a/b/ " gives "/a/b",
// "/" gives "".
std::string normaliseBasePath(std::string_view basePath);

// The route of a request path of the index under a normalised base path:
// "GET /{$}" for the page without a base path, "GET /x" with the base path
// /x, "GET /x/assets/..." for the others.
std::string staticRoutePattern(std::string_view basePath, std::string_view requestPath);

// The request path with a normalised base path removed from its front, an
// empty rest counting as "/"; nothing when the path is not under the base.
std::optional<std::string_view> stripBasePath(std::string_view basePath, std::string_view path);

// An HTTP date in IMF-fixdate, RFC 850 or asctime form, always GMT.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// IMF-fixdate of the time truncated to whole seconds:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point time);

}  // namespace skerry::web
