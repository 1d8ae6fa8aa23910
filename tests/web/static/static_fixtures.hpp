/*
 * Shared helpers for the static file tests: lookup in the generated fixture index, plus
 * independent ways to compute a tag and to unpack a compressed form. The tests use them to check
 * stored values against the content itself, through libsodium and zlib directly.
 */
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "web/static/content_index.hpp"

namespace skerry::web {

// Generated over tests/web/fixtures by tests/web/CMakeLists.txt.
std::span<const scIndexItem> fixtureIndex() noexcept;

// The generator's SOURCE_DATE_EPOCH for the fixtures.
constexpr std::chrono::sys_seconds fixtureTime{std::chrono::seconds{1700000000}};
// The same instant as fixtureTime, written as an HTTP date; change both together.
constexpr std::string_view fixtureDate = "Tue, 14 Nov 2023 22:13:20 GMT";

// Returns a reference, so a wrong path has nothing to give back: the failure is recorded and the
// test program aborts.
inline const scIndexEntry& fixture(std::string_view requestPath) {
  for (const scIndexItem& item : fixtureIndex())
    if (item.requestPath == requestPath) return item.entry;
  ADD_FAILURE() << "no fixture " << requestPath;
  std::abort();
}

// The JavaScript fixture is exactly 100 bytes, which the range cases use.
inline const scIndexEntry& script() {
  return fixture("/assets/app.js");
}

inline std::string blake2bTag(std::string_view bytes) {
  unsigned char hash[32];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  // The encoded length includes the closing zero byte, which lets the array be read as a C string
  // below.
  char base64[sodium_base64_ENCODED_LEN(sizeof hash, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return "\"" + std::string(base64) + "\"";
}

// Takes zlib's windowBits as they are, so the caller picks the format: 31 for gzip, -15 for raw
// deflate.
inline std::string inflate(std::string_view data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, windowBits), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Unpacks 4096 bytes at a time. Data that is cut short or damaged ends the loop with another
  // code than Z_STREAM_END, which the check after it reports.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = ::inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

}  // namespace skerry::web
