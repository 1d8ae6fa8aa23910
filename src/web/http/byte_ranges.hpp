#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Range requests on bytes (RFC 9110, 14).
namespace skerry::web {

struct ByteRange {
  uint64_t start;
  uint64_t length;
};

enum class RangeFault { invalid, noOverlap };

// The ranges of a Range header in the order asked, neither merged nor
// sorted; those that start at or past the end are dropped, and if nothing
// else is left the header cannot be satisfied.
std::expected<std::vector<ByteRange>, RangeFault> parseRanges(std::string_view header,
                                                              uint64_t size);

// Whether the ranges deserve a partial reply rather than the whole file.
bool worthServing(const std::vector<ByteRange>& ranges, uint64_t size);

// The Content-Range value of one range: "bytes 0-99/1234".
std::string contentRange(const ByteRange& r, uint64_t size);

}  // namespace skerry::web
