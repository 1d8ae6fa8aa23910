#include "web/http/content_codec.hpp"

#include <sodium.h>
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

std::string entityTag(std::string_view bytes) {
  // Picks the fast implementations; hashing works, if slower, without it.
  [[maybe_unused]] static const int ready = sodium_init();
  unsigned char hash[crypto_generichash_BYTES];
  static_assert(crypto_generichash_BYTES == 32);
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  char base64[sodium_base64_ENCODED_LEN(sizeof hash, variant)];
  sodium_bin2base64(base64, sizeof base64, hash, sizeof hash, variant);
  std::string tag = "\"";
  tag += base64;
  tag += '"';
  return tag;
}

std::string gzipBest(std::string_view bytes) {
  return compress(bytes, gzipWindowBits);
}

std::string deflateBest(std::string_view bytes) {
  return compress(bytes, rawWindowBits);
}

}  // namespace skerry::web
