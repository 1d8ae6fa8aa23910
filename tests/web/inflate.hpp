#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace skerry::web::testing {

// Decompresses a gzip (gzip = true) or raw DEFLATE stream; nullopt when the
// bytes are not one. An unfinished stream gives what it holds so far.
inline std::optional<std::string> inflateText(std::string_view data, bool gzip) {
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
    if (rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_STREAM_END;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace skerry::web::testing
