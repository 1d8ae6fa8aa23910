#include "web/http/byte_ranges.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "web/http/http_token.hpp"

namespace skerry::web {

namespace {

// Digits only, no sign; nothing when empty or too large.
std::optional<uint64_t> parseNumber(std::string_view s) {
  if (s.empty() || !std::ranges::all_of(s, text::isAsciiDigit)) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

using RangeRead = std::expected<std::optional<ByteRange>, RangeFault>;

// A suffix range "-N": the last N bytes of the file.
RangeRead readSuffix(std::string_view last, uint64_t size) {
  const auto suffix = parseNumber(last);
  if (!suffix) return std::unexpected(RangeFault::invalid);
  // A zero-length suffix selects nothing, however long the file.
  const uint64_t length = std::min(*suffix, size);
  if (length == 0) return std::nullopt;
  return ByteRange{size - length, length};
}

// One range of the list; nothing when it selects no byte of the file.
RangeRead readRange(std::string_view part, uint64_t size) {
  const size_t dash = part.find('-');
  if (dash == std::string_view::npos) return std::unexpected(RangeFault::invalid);
  const std::string_view first = text::trimHeader(part.substr(0, dash));
  const std::string_view last = text::trimHeader(part.substr(dash + 1));
  if (first.empty()) return readSuffix(last, size);
  const auto start = parseNumber(first);
  std::optional<uint64_t> end;
  if (!last.empty()) end = parseNumber(last);
  if (!start || (!last.empty() && (!end || *end < *start)))
    return std::unexpected(RangeFault::invalid);
  if (*start >= size) return std::nullopt;
  const uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
  return ByteRange{*start, stop - *start + 1};
}

}  // namespace

std::expected<std::vector<ByteRange>, RangeFault> parseRanges(std::string_view header,
                                                              uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return std::unexpected(RangeFault::invalid);
  header.remove_prefix(unit.size());
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  bool invalid = false;
  text::forEachListItem(header, [&](std::string_view item) {
    const std::string_view part = text::trimHeader(item);
    if (part.empty()) return true;
    const auto range = readRange(part, size);
    if (!range) {
      invalid = true;
      return false;
    }
    if (*range) {
      ranges.push_back(**range);
    } else {
      noOverlap = true;
    }
    return true;
  });
  if (invalid) return std::unexpected(RangeFault::invalid);
  if (noOverlap && ranges.empty()) return std::unexpected(RangeFault::noOverlap);
  return ranges;
}

// Whether the ranges deserve a partial reply. Ranges adding up to more than
// the file, overlapping ones, or more than a few would make the reply
// larger than the file (each part carries its own headers): such a client
// is dumb or hostile, and gets the whole file, as common static servers do.
bool worthServing(const std::vector<ByteRange>& ranges, uint64_t size) {
  constexpr size_t maxRanges = 16;
  if (ranges.size() > maxRanges) return false;
  uint64_t sum = 0;
  for (const ByteRange& r : ranges) {
    sum += r.length;
    if (sum > size) return false;
  }
  std::vector<ByteRange> sorted = ranges;
  std::ranges::sort(sorted, {}, &ByteRange::start);
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return false;
  }
  return true;
}

std::string contentRange(const ByteRange& r, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

}  // namespace skerry::web
