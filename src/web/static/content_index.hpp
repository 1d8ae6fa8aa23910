#pragma once

#include <chrono>
#include <span>
#include <string_view>

namespace skerry::web {

// One embedded file. Every view points into bytes compiled into the program
// (or, for the variants made at start-up, into storage that lives as long as
// the served set), so entries are cheap to copy.
struct scIndexEntry {
  std::string_view path;  // "_embed/..."
  std::string_view contentType;
  std::chrono::system_clock::time_point lastmod;
  std::string_view etag;  // double-quoted Base64 of the BLAKE2b-256 of `content`
  std::string_view content;
  // The content compressed once at the best level; empty when not stored.
  std::string_view gzip;
  std::string_view deflate;  // raw DEFLATE, no zlib header
};

struct scIndexItem {
  std::string_view requestPath;  // "/" for the page, "/assets/..." and so on
  scIndexEntry entry;
};

// The dashboard's files, generated at build time from src/web/_embed.
std::span<const scIndexItem> staticIndex() noexcept;

}  // namespace skerry::web
