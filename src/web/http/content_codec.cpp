#include "web/http/content_codec.hpp"

#include <libdeflate.h>

#include <memory>

namespace skerry::web {

namespace {

// libdeflate's slowest level: a few percent smaller than zlib's best, and the
// stored forms are made once, at build time or start-up.
constexpr int smallestLevel = 12;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

std::string compress(std::string_view bytes, bool gzip) {
  const std::unique_ptr<libdeflate_compressor, CompressorFree> c(
      libdeflate_alloc_compressor(smallestLevel));
  if (!c) return {};
  std::string out(gzip ? libdeflate_gzip_compress_bound(c.get(), bytes.size())
                       : libdeflate_deflate_compress_bound(c.get(), bytes.size()),
                  '\0');
  const size_t size =
      gzip ? libdeflate_gzip_compress(c.get(), bytes.data(), bytes.size(), out.data(), out.size())
           : libdeflate_deflate_compress(c.get(), bytes.data(), bytes.size(), out.data(),
                                         out.size());
  out.resize(size);
  return out;
}

}  // namespace

std::string gzipBest(std::string_view bytes) {
  return compress(bytes, true);
}

std::string deflateBest(std::string_view bytes) {
  return compress(bytes, false);
}

}  // namespace skerry::web
