#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace skerry::web::testing {

// How much of the bytes must be one stream: lenient gives what an
// unfinished stream holds so far and ignores anything after a whole one;
// strict takes one whole stream and nothing after it.
enum class Inflate { lenient, strict };

// Decompresses a gzip (gzip = true) or raw DEFLATE stream; nullopt when the
// bytes are not one.
inline std::optional<std::string> inflateText(std::string_view data, bool gzip,
                                              Inflate mode = Inflate::lenient) {
  z_stream z{};
  if (inflateInit2(&z, gzip ? 31 : -15) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char chunk[16384];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (mode == Inflate::lenient && rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_STREAM_END;
  }
  const bool ok = rc == Z_STREAM_END && (mode == Inflate::lenient || z.avail_in == 0);
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace skerry::web::testing
