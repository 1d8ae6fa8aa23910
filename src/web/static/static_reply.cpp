/*
 * Turns a file entry and a request into a complete reply: status, headers and a list of body
 * pieces. serveStatic calls serveContent, which settles the preconditions first, then the ranges,
 * and last picks the whole file, one range or a multipart body. File bytes go into the body as
 * views, so the entry's storage must outlive the reply; text made here, such as part headers, is
 * owned by its piece.
 */
#include "web/static/static_reply.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "text/trim.hpp"
#include "web/http/byte_ranges.hpp"
#include "web/http/http_date.hpp"
#include "web/http/http_token.hpp"
#include "web/static/preconditions.hpp"

namespace skerry::web {

namespace {

std::string randomBoundary() {
  // A static initializer runs sodium_init once, even with several threads calling.
  [[maybe_unused]] static const int ready = sodium_init();
  unsigned char bytes[30];
  randombytes_buf(bytes, sizeof bytes);
  // Two hex digits a byte and the closing NUL: 30 bytes need 61 characters.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

void addHeader(StaticReply& reply, std::string_view name, std::string value) {
  reply.headers.emplace_back(name, std::move(value));
}

StaticReply preconditionFailed(const scIndexEntry& e) {
  StaticReply reply;
  reply.status = 412;
  if (!e.etag.empty()) addHeader(reply, "ETag", std::string(e.etag));
  if (!unknownTime(e.lastmod)) addHeader(reply, "Last-Modified", httpDate(e.lastmod));
  addHeader(reply, "Content-Length", "0");
  return reply;
}

StaticReply notModified(const scIndexEntry& e) {
  StaticReply reply;
  reply.status = 304;
  // The time stands in only for a missing tag; a client holding the tag can revalidate with that.
  if (!e.etag.empty()) {
    addHeader(reply, "ETag", std::string(e.etag));
  } else if (!unknownTime(e.lastmod)) {
    addHeader(reply, "Last-Modified", httpDate(e.lastmod));
  }
  return reply;
}

// An error answer describes no version of the file, so it carries neither
// its tag nor its time.
StaticReply rangeNotSatisfiable(RangeFault fault, uint64_t size) {
  StaticReply reply;
  reply.status = 416;
  std::string message = "invalid range\n";
  addHeader(reply, "Accept-Ranges", "bytes");
  // Only a range outside the file is answered with the size, so that the client can ask again
  // within it.
  if (fault == RangeFault::noOverlap) {
    addHeader(reply, "Content-Range", fmt::format("bytes */{}", size));
    message = "invalid range: failed to overlap\n";
  }
  addHeader(reply, "Content-Type", "text/plain; charset=utf-8");
  addHeader(reply, "X-Content-Type-Options", "nosniff");
  addHeader(reply, "Content-Length", std::to_string(message.size()));
  reply.body.emplace_back(std::move(message));
  return reply;
}

void wholeFile(StaticReply& reply, const scIndexEntry& e, const StaticRequest& r) {
  // The encoding the compression middleware would choose; its elements are
  // trimmed of every Unicode space here, as they always were for stored forms.
  const text::Encoding encoding =
      r.upgrade ? text::Encoding::none : text::chooseEncoding(r.acceptEncoding, text::trimSpace);
  // Stays empty when no encoding was chosen or the entry has no such form; the plain content is
  // sent then.
  std::string_view stored;
  if (encoding == text::Encoding::gzip) stored = e.gzip;
  if (encoding == text::Encoding::deflate) stored = e.deflate;
  std::string_view body = e.content;
  if (!stored.empty()) {
    body = stored;
    reply.contentEncoding = text::encodingName(encoding);
    addHeader(reply, "Content-Encoding", std::string(reply.contentEncoding));
    addHeader(reply, "Vary", "Accept-Encoding");
  }
  addHeader(reply, "Content-Length", std::to_string(body.size()));
  if (!body.empty()) reply.body.emplace_back(body);
}

// Offsets count in the uncompressed content, so no Content-Encoding is set. A range with start 100
// and length 50 sends bytes 100 to 149.
void oneRange(StaticReply& reply, const scIndexEntry& e, const ByteRange& range) {
  reply.status = 206;
  addHeader(reply, "Content-Range", contentRange(range, e.content.size()));
  addHeader(reply, "Content-Length", std::to_string(range.length));
  reply.body.emplace_back(e.content.substr(range.start, range.length));
}

void multipleRanges(StaticReply& reply, const scIndexEntry& e,
                    const std::vector<ByteRange>& ranges) {
  reply.status = 206;
  const std::string boundary = randomBoundary();
  // Replaces the file's own type, which serveContent must therefore have added as the first
  // header. That type moves into each part.
  reply.headers.front() = {"Content-Type", "multipart/byteranges; boundary=" + boundary};
  uint64_t length = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a later boundary belongs to the delimiter, not to the data of the part
    // before it.
    std::string part = i == 0 ? "--" : "\r\n--";
    part += boundary;
    part += "\r\nContent-Range: ";
    part += contentRange(ranges[i], e.content.size());
    if (!e.contentType.empty()) {
      part += "\r\nContent-Type: ";
      part += e.contentType;
    }
    part += "\r\n\r\n";
    // Counted before the move below, which leaves part without its text.
    length += part.size() + ranges[i].length;
    reply.body.emplace_back(std::move(part));
    reply.body.emplace_back(e.content.substr(ranges[i].start, ranges[i].length));
  }
  std::string closing = "\r\n--" + boundary + "--\r\n";
  // Content-Length covers the boundaries and part headers as well as the data, so each piece added
  // to the body must be counted here too.
  length += closing.size();
  reply.body.emplace_back(std::move(closing));
  addHeader(reply, "Content-Length", std::to_string(length));
}

StaticReply serveContent(const scIndexEntry& e, const StaticRequest& r) {
  switch (evaluatePreconditions(e, r)) {
    case Precondition::failed:
      return preconditionFailed(e);
    case Precondition::notModified:
      return notModified(e);
    case Precondition::proceed:
      break;
  }

  const uint64_t size = e.content.size();
  std::vector<ByteRange> ranges;
  // When If-Range does not hold, ranges stays empty and the whole file is sent.
  if (!r.range.empty() && ifRangeHolds(e, r)) {
    auto parsed = parseRanges(r.range, size);
    // Some clients ask a range of everything; an empty file just answers 200.
    if (!parsed && !(parsed.error() == RangeFault::noOverlap && size == 0))
      return rangeNotSatisfiable(parsed.error(), size);
    // Ranges judged not worth serving also fall back to the whole file instead of an error.
    if (parsed && worthServing(*parsed, size)) ranges = std::move(*parsed);
  }

  StaticReply reply;
  // Must stay the first header, since multipleRanges overwrites the front one.
  addHeader(reply, "Content-Type", std::string(e.contentType));
  if (!e.etag.empty()) addHeader(reply, "ETag", std::string(e.etag));
  if (!unknownTime(e.lastmod)) addHeader(reply, "Last-Modified", httpDate(e.lastmod));
  addHeader(reply, "Accept-Ranges", "bytes");
  if (ranges.empty()) {
    wholeFile(reply, e, r);
  } else if (ranges.size() == 1) {
    oneRange(reply, e, ranges.front());
  } else {
    multipleRanges(reply, e, ranges);
  }
  return reply;
}

}  // namespace

// Gives one view type for both kinds of piece; for an owned string it is valid only while the
// piece stays in place.
std::string_view bytesOf(const BodyPiece& piece) {
  if (const auto* view = std::get_if<std::string_view>(&piece)) return *view;
  return std::get<std::string>(piece);
}

// Compares names by exact case and returns the first match, or null. The pointer goes stale when
// headers changes.
const std::string* StaticReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

size_t StaticReply::bodySize() const {
  size_t size = 0;
  for (const BodyPiece& piece : body) size += bytesOf(piece).size();
  return size;
}

StaticReply serveStatic(const scIndexEntry& entry, const StaticRequest& request) {
  StaticReply reply = serveContent(entry, request);
  // Cleared after the headers are made, so HEAD reports the Content-Length that GET would;
  // bodySize then gives 0.
  if (request.method == "HEAD") reply.body.clear();
  return reply;
}

}  // namespace skerry::web
