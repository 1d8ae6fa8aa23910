/*
 * Compresses finished HTTP replies and works out a content type for bodies that name none.
 * compressResponse sends the body either through the libdeflate path or through compressBytes, and
 * touches the headers only once compression has succeeded. compressBytes borrows a Compressor kept
 * by the thread and drives it as reset, write, finish; reset comes first because the previous use
 * left the stream ended. Sniffing needs the plain bytes, so it runs before the compressed ones
 * replace them.
 */
#include "web/http/compress.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "text/ascii.hpp"
#include "web/http/fast_compress.hpp"

namespace skerry::web {

namespace {

struct Signature {
  // Compared from the very first byte of the body. The view is built from a C literal, so a
  // signature holding a zero byte would be cut short there.
  std::string_view prefix;
  std::string_view type;
};

// Fixed signatures of common binary formats.
constexpr std::array<Signature, 9> signatures{{
    {"%PDF-", "application/pdf"},
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"\x1f\x8b\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
}};

// Tags that mark HTML when a document begins with one, followed by a space
// or ">".
constexpr std::array<std::string_view, 17> htmlTags{"<!DOCTYPE HTML",
                                                    "<HTML",
                                                    "<HEAD",
                                                    "<SCRIPT",
                                                    "<IFRAME",
                                                    "<H1",
                                                    "<DIV",
                                                    "<FONT",
                                                    "<TABLE",
                                                    "<A",
                                                    "<STYLE",
                                                    "<TITLE",
                                                    "<B",
                                                    "<BODY",
                                                    "<BR",
                                                    "<P",
                                                    "<!--"};

// Whether `lead` opens with one of the HTML tags, followed by a space or '>'.
bool opensWithHtmlTag(std::string_view lead) {
  return std::ranges::any_of(htmlTags, [lead](std::string_view tag) {
    // The size check guards the index after it and also refuses text that stops right after the
    // tag. Requiring a delimiter keeps "<article>" from passing as "<A".
    return text::startsWithNoCase(lead, tag) && lead.size() > tag.size() &&
           (lead[tag.size()] == ' ' || lead[tag.size()] == '>');
  });
}

// Whether `data` holds a control byte that no text file has.
bool hasBinaryByte(std::string_view data) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) are let through. Taking each byte
  // as unsigned matters: as a negative char, any byte of a UTF-8 sequence would pass the first
  // comparison and make the text look binary.
  return std::ranges::any_of(data, [](unsigned char c) {
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
  });
}

}  // namespace

Compressor::Compressor(Encoding encoding, int windowLog) {
  // zlib reads the format from this number: 16 added asks for a gzip wrapper, a negative value for
  // raw DEFLATE. A windowLog of 15 thus becomes 31 or -15.
  const int windowBits = encoding == Encoding::gzip ? 16 + windowLog : -windowLog;
  // The memory level shrinks with the window, from 8 (zlib's default) at windowLog 15 to 2 at 9,
  // so small streams are cheap to reset.
  ready_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits,
                        std::max(1, windowLog - 7), Z_DEFAULT_STRATEGY) == Z_OK;
}

// Steps down while the next smaller window would still hold the input. For 3000 bytes it passes
// 16122, 7930 and 3834, then stops at 1786, which gives 12, a window of 4096. Sizes below 250,
// zero included, end at the minimum of 9.
int Compressor::windowLogFor(size_t size) {
  // zlib's usable window is 262 bytes short of its size.
  int log = maxWindowLog;
  while (log > minWindowLog && size < (size_t{1} << (log - 1)) - 262) --log;
  return log;
}

Compressor::~Compressor() {
  // A stream whose setup failed has nothing to release.
  if (ready_) deflateEnd(&z_);
}

// Shared by write, flush and finish, which differ only in input and mode. Each round enlarges
// `out`, lets zlib fill the new tail and cuts off what it left unused, so text already in `out`
// stays in front.
Status Compressor::run(std::string_view data, int mode, std::string& out) {
  if (!ready_) return fail("compressor is not usable");
  // The cast only satisfies zlib's non-const pointer type; deflate does not write to its input.
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    const size_t old = out.size();
    // The bound covers the input still waiting, and the 64 spare bytes keep the buffer from being
    // tiny when there is none, as in flush and finish. It need not be exact, since the loop goes
    // round again when the room runs out.
    const size_t room = deflateBound(&z_, z_.avail_in) + 64;
    out.resize(old + room);
    z_.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    z_.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z_, mode);
    out.resize(old + room - z_.avail_out);
    // Z_BUF_ERROR is not treated as a failure: it only says that this call could make no progress,
    // and the stream stays usable.
    if (rc == Z_STREAM_ERROR) return fail("compression failed");
    // Finishing is done only when zlib reports the end of the stream. In the other modes a
    // completely filled buffer may mean that more output is pending, so consumed input alone is
    // not enough to stop.
    if (mode == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) break;
  }
  return {};
}

Status Compressor::reset() {
  if (!ready_ || deflateReset(&z_) != Z_OK) return fail("compressor is not usable");
  return {};
}

Status Compressor::write(std::string_view data, std::string& out) {
  return run(data, Z_NO_FLUSH, out);
}

Status Compressor::flush(std::string& out) {
  return run({}, Z_SYNC_FLUSH, out);
}

Status Compressor::finish(std::string& out) {
  return run({}, Z_FINISH, out);
}

// The order decides the answer: binary signatures at the first byte, then markup after leading
// white space, then the search for control bytes. Only the first 512 bytes count, and an empty
// body comes out as plain text.
std::string_view sniffContentType(std::string_view data) {
  data = data.substr(0, 512);
  for (const auto& sig : signatures) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  // With nothing but white space the search gives npos; the clamp turns that into an empty `lead`
  // instead of an out-of-range substr.
  const size_t start = std::min(data.find_first_not_of(text::htmlSpace), data.size());
  const std::string_view lead = data.substr(start);
  if (opensWithHtmlTag(lead)) return "text/html; charset=utf-8";
  if (lead.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (hasBinaryByte(data)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

Result<std::string> compressBytes(Encoding encoding, std::string_view data) {
  // Streams sized to the data: resetting one clears its window and hash
  // table, which for a few kilobytes costs more than compressing them.
  constexpr int classes = Compressor::maxWindowLog - Compressor::minWindowLog + 1;
  thread_local std::array<std::unique_ptr<Compressor>, 2 * classes> streams;
  const int log = Compressor::windowLogFor(data.size());
  // The gzip streams fill the first seven slots and the raw ones the next seven, ordered by
  // window: raw with a log of 12 lands in slot 7 + 12 - 9 = 10.
  auto& slot = streams[(encoding == Encoding::gzip ? 0 : classes) + log - Compressor::minWindowLog];
  if (!slot) slot = std::make_unique<Compressor>(encoding, log);
  Compressor& z = *slot;
  std::string out;
  // Also clears what a call that failed halfway may have left in the stream.
  if (auto s = z.reset(); !s) return std::unexpected(s.error());
  if (auto s = z.write(data, out); !s) return std::unexpected(s.error());
  if (auto s = z.finish(out); !s) return std::unexpected(s.error());
  return out;
}

Encoding replyEncoding(const RequestMessage& msg) {
  if (msg.find(http::field::upgrade) != msg.end()) return Encoding::none;
  return chooseEncoding(msg[http::field::accept_encoding]);
}

Status compressResponse(Encoding encoding, http::verb method, Response& res) {
  // A part's Content-Range counts the bytes of the whole file, which the
  // compressed bytes are not.
  if (encoding == Encoding::none || !text::bodyAllowed(static_cast<unsigned>(res.result())) ||
      res.result() == http::status::partial_content ||
      res.find(http::field::content_encoding) != res.end()) {
    return {};
  }
  Content& body = res.body();
  std::string compressed;
  // Without a body the length of the compressed reply is unknown, so such an answer loses its
  // Content-Length and gets no new one. A HEAD answer that still has its body is compressed like
  // any other, which yields the true length.
  const bool emptyHead = method == http::verb::head && body.empty();
  if (!emptyHead) {
    auto packed = body.preferSpeed ? compressFast(encoding, body.view())
                                   : compressBytes(encoding, body.view());
    if (!packed) return std::unexpected(packed.error());
    compressed = std::move(*packed);
  }
  res.set(http::field::content_encoding, encodingName(encoding));
  res.erase(http::field::content_length);
  if (res.find(http::field::content_type) == res.end() && !body.empty()) {
    // Must precede the assign below: sniffed after it, a gzip body would be labelled
    // application/x-gzip.
    res.set(http::field::content_type, sniffContentType(body.view()));
  }
  if (emptyHead) return {};
  body.assign(std::move(compressed));
  // Read after the assign, so it counts the compressed bytes.
  res.content_length(body.size());
  return {};
}

}  // namespace skerry::web
