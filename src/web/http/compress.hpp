#pragma once

#include <string>
#include <string_view>

#include <zlib.h>

#include "error.hpp"
#include "web/http/http_message.hpp"
#include "web/http/http_token.hpp"

namespace skerry::web {

using text::chooseEncoding;
using text::Encoding;
using text::encodingName;

// One compressed stream at zlib's default level: the gzip format, or raw
// DEFLATE without the zlib header. Output is appended to the caller's text.
// A full-sized stream holds about 256 KiB, which costs far more to set up
// than to compress a small reply with, so responses reuse one per thread,
// encoding and window size (reset), never one per connection.
class Compressor {
 public:
  static constexpr int minWindowLog = 9;
  static constexpr int maxWindowLog = 15;
  // The smallest window (as a power of two) that holds `size` bytes of
  // input, as nginx sizes its streams; the output decodes the same.
  static int windowLogFor(size_t size);

  explicit Compressor(Encoding encoding, int windowLog = maxWindowLog);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Starts a new stream with the same settings.
  Status reset();

  Status write(std::string_view data, std::string& out);
  // Everything written so far becomes decodable from `out`.
  Status flush(std::string& out);
  // Ends the stream; nothing may be written after.
  Status finish(std::string& out);

 private:
  Status run(std::string_view data, int mode, std::string& out);

  z_stream z_{};
  bool ready_ = false;
};

// `data` compressed as one whole stream, with a stream of this thread's
// sized to it.
Result<std::string> compressBytes(Encoding encoding, std::string_view data);

// The encoding the compression middleware gives this request's reply:
// none for an upgrade, else the one its Accept-Encoding chooses.
Encoding replyEncoding(const RequestMessage& msg);

// A content type for a body whose handler named none, from its first bytes.
std::string_view sniffContentType(std::string_view data);

// The compression middleware, applied to a finished response. Responses
// that carry no body by their status, parts (206), and those that already
// carry a Content-Encoding, are left alone; otherwise the body is compressed and
// Content-Encoding and Content-Length describe the result. A HEAD answer
// with an empty body only gets Content-Encoding.
Status compressResponse(Encoding encoding, http::verb method, Response& res);

}  // namespace skerry::web
