#include "web/http/content_codec.hpp"

#include <zlib.h>

#include <limits>

namespace skerry::web {

namespace {

constexpr int gzipWindowBits = 31;  // 15 with the gzip wrapper
constexpr int rawWindowBits = -15;

std::string compress(std::string_view bytes, int windowBits) {
  if (bytes.size() > std::numeric_limits<uInt>::max()) return {};
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The bound holds the whole stream, so one call finishes it.
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  return out;
}

}  // namespace

std::string gzipBest(std::string_view bytes) {
  return compress(bytes, gzipWindowBits);
}

std::string deflateBest(std::string_view bytes) {
  return compress(bytes, rawWindowBits);
}

}  // namespace skerry::web
