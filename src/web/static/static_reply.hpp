#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "web/static/content_index.hpp"
#include "web/static/static_request.hpp"

namespace skerry::web {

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

}  // namespace skerry::web
