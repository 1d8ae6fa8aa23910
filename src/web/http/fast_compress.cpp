#include "web/http/fast_compress.hpp"

#include <libdeflate.h>

#include <memory>

namespace skerry::web {

namespace {

// Level 1 of 12: on a reply of 500 servers' metrics, four times zlib's
// default speed for the same size.
constexpr int level = 1;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

Result<std::string> compressFast(text::Encoding encoding, std::string_view data) {
  // A compressor holds a few hundred kilobytes of tables: one per thread.
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(level));
  if (!compressor) return fail("compressor is not usable");
  const bool gzip = encoding == text::Encoding::gzip;
  const size_t bound = gzip ? libdeflate_gzip_compress_bound(compressor.get(), data.size())
                            : libdeflate_deflate_compress_bound(compressor.get(), data.size());
  std::string out(bound, '\0');
  const size_t size = gzip ? libdeflate_gzip_compress(compressor.get(), data.data(), data.size(),
                                                      out.data(), out.size())
                           : libdeflate_deflate_compress(compressor.get(), data.data(), data.size(),
                                                         out.data(), out.size());
  if (size == 0) return fail("compression failed");
  out.resize(size);
  return out;
}

}  // namespace skerry::web
