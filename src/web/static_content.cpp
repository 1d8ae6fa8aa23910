/*
 * Prepares static files for a base path and works out the HTTP answer for one of them.
 * StaticContent::make copies the index and, when there is a base path, rewrites the links in HTML
 * and CSS and derives new tags and compressed forms from the result. serveStatic goes through
 * serveContent, which settles the preconditions first, then the ranges, and last builds the
 * headers and body for the whole file, one range or several. File bytes are referred to rather
 * than copied into a reply, so the content must outlive it.
 */
#include "web/static_content.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <expected>
#include <iterator>

#include <fmt/format.h>

#include "text/trim.hpp"
#include "web/content_codec.hpp"

namespace skerry::web {

namespace {

using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::sys_seconds;
using std::chrono::system_clock;

std::string_view trimHeader(std::string_view s) {
  constexpr std::string_view space = " \t\r\n";
  const size_t first = s.find_first_not_of(space);
  // Nothing but white space gives an empty view; this also keeps npos out of the arithmetic below.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

bool isAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
// Changes only A to Z, whatever the locale, so the bytes of UTF-8 characters pass through
// unchanged.
char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::ranges::equal(s.substr(0, prefix.size()), prefix,
                            [](char a, char b) { return asciiLower(a) == asciiLower(b); });
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithNoCase(a, b);
}

// Digits only, no sign; nothing when empty or too large.
std::optional<uint64_t> parseNumber(std::string_view s) {
  if (s.empty() || !std::ranges::all_of(s, isAsciiDigit)) return std::nullopt;
  uint64_t value = 0;
  // A number that does not fit is reported as an error instead of wrapping, so
  // 18446744073709551616 gives nothing.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

struct ScannedTag {
  std::string_view tag;  // with its quotes and any W/; empty when unparsable
  std::string_view rest;
};

// Cuts one tag off the front: from "a", "b" it takes "a" with its quotes and leaves the comma and
// "b" as the rest. A missing closing quote, or a space or control character inside, gives an empty
// result.
ScannedTag scanTag(std::string_view s) {
  s = trimHeader(s);
  const size_t open = s.starts_with("W/") ? 2 : 0;
  // The shortest tag is its two quotes, so this size test also keeps s[open] within bounds.
  if (s.size() < open + 2 || s[open] != '"') return {};
  for (size_t i = open + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

bool isWeak(std::string_view tag) {
  return tag.starts_with("W/");
}

// Equal tags are both weak or both strong, so testing one side is enough.
bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && !isWeak(a);
}

// Ignores the weak mark on either side: W/"x" matches "x".
bool weakMatch(std::string_view a, std::string_view b) {
  if (isWeak(a)) a.remove_prefix(2);
  if (isWeak(b)) b.remove_prefix(2);
  return a == b;
}

// A missing header lets the matching date header decide, while a list without a match settles the
// question, so the two are kept apart.
enum class ListMatch { absent, matched, unmatched };

// Walks a comma list of entity tags: "*" matches anything, and an entry that
// does not parse ends the walk without a match.
ListMatch matchTagList(std::string_view header, std::string_view etag,
                       bool (*match)(std::string_view, std::string_view)) {
  if (header.empty()) return ListMatch::absent;
  for (;;) {
    header = trimHeader(header);
    if (header.empty()) break;
    if (header.front() == ',') {
      header.remove_prefix(1);
      continue;
    }
    // The star matches even when the entry has no tag, as nothing is compared.
    if (header.front() == '*') return ListMatch::matched;
    const ScannedTag scanned = scanTag(header);
    if (scanned.tag.empty()) break;
    if (match(scanned.tag, etag)) return ListMatch::matched;
    // With the list "a", "b" and the tag "b", the first round leaves the comma and "b", the second
    // drops the comma and the third matches.
    header = scanned.rest;
  }
  return ListMatch::unmatched;
}

// The order matters: the date readers add 1 to the position to get the month, and httpDate
// subtracts 1.
constexpr std::string_view monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Begins with Sunday to fit weekday::c_encoding, which httpDate uses as the index.
constexpr std::string_view dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view longDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};

// Reads a date from left to right; any mismatch marks it failed.
struct DateScanner {
  std::string_view rest;
  // Once set it stays set and later calls consume nothing, so a reader can run all its steps and
  // test this once at the end.
  bool failed = false;

  void expect(std::string_view text) {
    if (!failed && rest.starts_with(text)) {
      rest.remove_prefix(text.size());
    } else {
      failed = true;
    }
  }
  // Takes digits up to maxDigits and leaves the rest: "123" read with (2, 2) gives 12, and the "3"
  // fails the next expect. The readers ask for at most four digits, so the int cannot overflow.
  int number(size_t minDigits, size_t maxDigits) {
    size_t n = 0;
    while (n < maxDigits && n < rest.size() && isAsciiDigit(rest[n])) ++n;
    if (failed || n < minDigits) {
      failed = true;
      return 0;
    }
    int value = 0;
    for (size_t i = 0; i < n; ++i) value = value * 10 + (rest[i] - '0');
    rest.remove_prefix(n);
    return value;
  }
  // The position of the name that the text starts with.
  int name(std::span<const std::string_view> names) {
    for (size_t i = 0; !failed && i < names.size(); ++i) {
      if (rest.starts_with(names[i])) {
        rest.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    // The 0 returned here is also a valid position, so a caller has to look at the failed flag.
    failed = true;
    return 0;
  }
};

struct DateFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

void readClock(DateScanner& s, DateFields& f) {
  f.hour = s.number(2, 2);
  s.expect(":");
  f.minute = s.number(2, 2);
  s.expect(":");
  f.second = s.number(2, 2);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool readImfFixdate(DateScanner& s, DateFields& f) {
  // The day must be a known name but is not compared with the date. A long name such as "Sunday"
  // gets past this step as "Sun" and fails at the comma.
  s.name(dayNames);
  s.expect(", ");
  f.day = s.number(2, 2);
  s.expect(" ");
  f.month = s.name(monthNames) + 1;
  s.expect(" ");
  f.year = s.number(4, 4);
  s.expect(" ");
  readClock(s, f);
  s.expect(" GMT");
  return !s.failed;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool readRfc850(DateScanner& s, DateFields& f) {
  s.name(longDayNames);
  s.expect(", ");
  f.day = s.number(2, 2);
  s.expect("-");
  f.month = s.name(monthNames) + 1;
  s.expect("-");
  const int yy = s.number(2, 2);
  // Two digits are placed between 1969 and 2068: 94 becomes 1994, and 68 becomes 2068.
  f.year = yy + (yy >= 69 ? 1900 : 2000);
  s.expect(" ");
  readClock(s, f);
  s.expect(" GMT");
  return !s.failed;
}

// "Sun Nov  6 08:49:37 1994"
bool readAsctime(DateScanner& s, DateFields& f) {
  s.name(dayNames);
  s.expect(" ");
  f.month = s.name(monthNames) + 1;
  s.expect(" ");
  // A one-digit day is padded with a second space, while "Nov 16" has just the one taken above.
  if (s.rest.starts_with(' ')) s.rest.remove_prefix(1);
  f.day = s.number(1, 2);
  s.expect(" ");
  readClock(s, f);
  s.expect(" ");
  f.year = s.number(4, 4);
  return !s.failed;
}

// Checks the values, as the readers check only the form: 31 February, hour 24 and second 60 are
// refused.
std::optional<sys_seconds> toTime(const DateFields& f) {
  const std::chrono::year_month_day date{std::chrono::year{f.year},
                                         std::chrono::month{static_cast<unsigned>(f.month)},
                                         std::chrono::day{static_cast<unsigned>(f.day)}};
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{f.hour} + std::chrono::minutes{f.minute} +
         seconds{f.second};
}

// With none, the condition takes no part, because its header is missing, unreadable or does not
// apply. Only a failed condition ends the request early.
enum class Cond { none, holds, fails };

// The zero time and the Unix epoch both mean "unknown".
bool unknownTime(system_clock::time_point t) {
  return t.time_since_epoch().count() == 0;
}

bool isGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

// The comparison is strong, so an entry with a weak tag, or with no tag, can be matched only by a
// star.
Cond checkIfMatch(const scIndexEntry& e, const StaticRequest& r) {
  switch (matchTagList(r.ifMatch, e.etag, strongMatch)) {
    case ListMatch::absent:
      return Cond::none;
    case ListMatch::matched:
      return Cond::holds;
    case ListMatch::unmatched:
      break;
  }
  return Cond::fails;
}

Cond checkIfUnmodifiedSince(const scIndexEntry& e, const StaticRequest& r) {
  if (r.ifUnmodifiedSince.empty() || unknownTime(e.lastmod)) return Cond::none;
  const auto date = parseHttpDate(r.ifUnmodifiedSince);
  if (!date) return Cond::none;
  // HTTP dates carry whole seconds. A file changed at 10.7 s is announced as 10 s, and without the
  // floor it would look newer than the date the client sends back.
  return floor<seconds>(e.lastmod) <= *date ? Cond::holds : Cond::fails;
}

// Holds when the file counts as modified since the date: fails means 304.
Cond checkIfModifiedSince(const scIndexEntry& e, const StaticRequest& r) {
  // The header is ignored for other methods and for an unknown file time, just as an unreadable
  // date is below.
  if (!isGetOrHead(r.method) || r.ifModifiedSince.empty() || unknownTime(e.lastmod))
    return Cond::none;
  const auto date = parseHttpDate(r.ifModifiedSince);
  if (!date) return Cond::none;
  return floor<seconds>(e.lastmod) <= *date ? Cond::fails : Cond::holds;
}

// Whether a Range header still applies under the request's If-Range.
bool ifRangeHolds(const scIndexEntry& e, const StaticRequest& r) {
  if (r.ifRange.empty() || !isGetOrHead(r.method)) return true;
  // A value that parses as a tag is not tried as a date. The match must be strong, since a client
  // joins the range to bytes it already holds.
  if (const ScannedTag scanned = scanTag(r.ifRange); !scanned.tag.empty())
    return strongMatch(scanned.tag, e.etag);
  if (unknownTime(e.lastmod)) return false;
  const auto date = parseHttpDate(r.ifRange);
  // The date must be equal, not merely later. An unreadable one gives false, and the client gets
  // the whole file.
  return date && floor<seconds>(e.lastmod) == *date;
}

// The length is at least 1 and the range ends within the file. parseRanges makes no others, and
// contentRange relies on it.
struct ByteRange {
  uint64_t start;
  uint64_t length;
};

// Both lead to a 416, except that noOverlap on an empty file is let through by serveContent.
enum class RangeFault { invalid, noOverlap };

// The ranges in the order asked, neither merged nor sorted; those that start
// at or past the end are dropped, and if nothing else is left the header
// cannot be satisfied.
std::expected<std::vector<ByteRange>, RangeFault> parseRanges(std::string_view header,
                                                              uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return std::unexpected(RangeFault::invalid);
  header.remove_prefix(unit.size());
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  // Empty parts are skipped, so "bytes=" alone gives an empty list and no fault, and the whole
  // file is sent.
  while (!header.empty()) {
    const size_t comma = header.find(',');
    const std::string_view part = trimHeader(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (part.empty()) continue;
    const size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::unexpected(RangeFault::invalid);
    const std::string_view first = trimHeader(part.substr(0, dash));
    const std::string_view last = trimHeader(part.substr(dash + 1));
    if (first.empty()) {
      const auto suffix = parseNumber(last);
      if (!suffix) return std::unexpected(RangeFault::invalid);
      // A zero-length suffix selects nothing, however long the file.
      const uint64_t length = std::min(*suffix, size);
      if (length == 0) {
        noOverlap = true;
        continue;
      }
      // The last bytes of the file: with size 1000, "-200" gives start 800 and length 200, and
      // "-5000" is cut down to start 0 and length 1000.
      ranges.push_back({size - length, length});
      continue;
    }
    const auto start = parseNumber(first);
    std::optional<uint64_t> end;
    if (!last.empty()) end = parseNumber(last);
    // Both numbers are known to exist before they are compared. One malformed range, such as
    // "5-3", spoils the whole header, while one past the end is merely dropped.
    if (!start || (!last.empty() && (!end || *end < *start)))
      return std::unexpected(RangeFault::invalid);
    if (*start >= size) {
      noOverlap = true;
      continue;
    }
    // The last position is inclusive, and size is at least 1 here, so size - 1 cannot wrap. With
    // size 1000, "900-1999" stops at 999 and has length 100.
    const uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
    ranges.push_back({*start, stop - *start + 1});
  }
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
    // No length exceeds the size, so testing after each addition stops the sum before it can pass
    // twice the size.
    if (sum > size) return false;
  }
  // Sorts a copy, as the reply keeps the order the client asked for.
  std::vector<ByteRange> sorted = ranges;
  std::ranges::sort(sorted, {}, &ByteRange::start);
  for (size_t i = 1; i < sorted.size(); ++i) {
    // Ranges that only touch are accepted: for 0-99 and 100-199 the test is 100 < 0 + 100, which
    // is false. Once sorted, comparing neighbours is enough.
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return false;
  }
  return true;
}

// The last position is inclusive: start 900 and length 100 of 1000 give "bytes 900-999/1000". A
// length of 0 would not fit this form.
std::string contentRange(const ByteRange& r, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

std::string randomBoundary() {
  // The static initialiser calls sodium_init once, before the first random bytes are drawn.
  [[maybe_unused]] static const int ready = sodium_init();
  // 30 bytes make 60 hex digits, within the 70 characters a multipart boundary may have. The text
  // buffer has one more for the closing zero.
  unsigned char bytes[30];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// The name is stored as a view and must outlive the reply; the callers here pass literals.
void addHeader(StaticReply& reply, std::string_view name, std::string value) {
  reply.headers.emplace_back(name, std::move(value));
}

// Carries whichever of tag and time the entry has, and an explicit zero length because there is no
// body.
StaticReply preconditionFailed(const scIndexEntry& e) {
  StaticReply reply;
  reply.status = 412;
  if (!e.etag.empty()) addHeader(reply, "ETag", std::string(e.etag));
  if (!unknownTime(e.lastmod)) addHeader(reply, "Last-Modified", httpDate(e.lastmod));
  addHeader(reply, "Content-Length", "0");
  return reply;
}

StaticReply notModified(const scIndexEntry& e) {
  StaticReply reply;
  reply.status = 304;
  // One validator is enough: the time is sent only when there is no tag.
  if (!e.etag.empty()) {
    addHeader(reply, "ETag", std::string(e.etag));
  } else if (!unknownTime(e.lastmod)) {
    addHeader(reply, "Last-Modified", httpDate(e.lastmod));
  }
  return reply;
}

// An error answer describes no version of the file, so it carries neither
// its tag nor its time.
StaticReply rangeNotSatisfiable(RangeFault fault, uint64_t size) {
  StaticReply reply;
  reply.status = 416;
  std::string message = "invalid range\n";
  addHeader(reply, "Accept-Ranges", "bytes");
  if (fault == RangeFault::noOverlap) {
    addHeader(reply, "Content-Range", fmt::format("bytes */{}", size));
    message = "invalid range: failed to overlap\n";
  }
  addHeader(reply, "Content-Type", "text/plain; charset=utf-8");
  addHeader(reply, "X-Content-Type-Options", "nosniff");
  // The size has to be read before the message is moved into the body.
  addHeader(reply, "Content-Length", std::to_string(message.size()));
  reply.body.emplace_back(std::move(message));
  return reply;
}

// The encoding that the compression middleware would choose: the first
// comma-separated token that is exactly "gzip" or "deflate". Kept here, as
// the web library that holds the middleware links this one.
std::string_view acceptedEncoding(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    const size_t comma = acceptEncoding.find(',');
    const std::string_view token = text::trimSpace(acceptEncoding.substr(0, comma));
    // The order in the header decides: "deflate, gzip" gives deflate. A token with a weight, such
    // as "gzip;q=1", does not match. The result is a literal and not a view into the header, so
    // the reply can keep it.
    if (token == "gzip") return "gzip";
    if (token == "deflate") return "deflate";
    if (comma == std::string_view::npos) break;
    acceptEncoding.remove_prefix(comma + 1);
  }
  return {};
}

void wholeFile(StaticReply& reply, const scIndexEntry& e, const StaticRequest& r) {
  // A request with an Upgrade header is treated as accepting no encoding and gets the plain bytes.
  const std::string_view encoding =
      r.upgrade ? std::string_view{} : acceptedEncoding(r.acceptEncoding);
  std::string_view stored;
  if (encoding == "gzip") stored = e.gzip;
  if (encoding == "deflate") stored = e.deflate;
  std::string_view body = e.content;
  // Without a stored form the plain content is sent and contentEncoding stays empty, which leaves
  // compression to the server.
  if (!stored.empty()) {
    body = stored;
    reply.contentEncoding = encoding;
    addHeader(reply, "Content-Encoding", std::string(encoding));
    addHeader(reply, "Vary", "Accept-Encoding");
  }
  addHeader(reply, "Content-Length", std::to_string(body.size()));
  if (!body.empty()) reply.body.emplace_back(body);
}

// Positions count bytes of the uncompressed content; the stored compressed forms play no part in
// ranges.
void oneRange(StaticReply& reply, const scIndexEntry& e, const ByteRange& range) {
  reply.status = 206;
  addHeader(reply, "Content-Range", contentRange(range, e.content.size()));
  addHeader(reply, "Content-Length", std::to_string(range.length));
  reply.body.emplace_back(e.content.substr(range.start, range.length));
}

void multipleRanges(StaticReply& reply, const scIndexEntry& e,
                    const std::vector<ByteRange>& ranges) {
  reply.status = 206;
  const std::string boundary = randomBoundary();
  // Replaces the file's own type, which moves into the header of each part.
  reply.headers.front() = {"Content-Type", "multipart/byteranges; boundary=" + boundary};
  uint64_t length = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // From the second part on, the delimiter starts with a line break that ends the data before it
    // and does not belong to that data.
    std::string part = i == 0 ? "--" : "\r\n--";
    part += boundary;
    part += "\r\nContent-Range: ";
    part += contentRange(ranges[i], e.content.size());
    if (!e.contentType.empty()) {
      part += "\r\nContent-Type: ";
      part += e.contentType;
    }
    part += "\r\n\r\n";
    // Counts the same two pieces that are added next, and has to come before part is moved away.
    length += part.size() + ranges[i].length;
    reply.body.emplace_back(std::move(part));
    reply.body.emplace_back(e.content.substr(ranges[i].start, ranges[i].length));
  }
  // The closing delimiter has two more dashes; with a boundary of 60 digits it takes 4 + 60 + 4 =
  // 68 bytes.
  std::string closing = "\r\n--" + boundary + "--\r\n";
  length += closing.size();
  reply.body.emplace_back(std::move(closing));
  addHeader(reply, "Content-Length", std::to_string(length));
}

// The order of the checks is part of the protocol: If-Match, or If-Unmodified-Since in its
// absence, then If-None-Match, or If-Modified-Since in its absence, and the ranges last. A request
// that ends in 412 or 304 does not get as far as its Range header.
StaticReply serveContent(const scIndexEntry& e, const StaticRequest& r) {
  Cond cond = checkIfMatch(e, r);
  if (cond == Cond::none) cond = checkIfUnmodifiedSince(e, r);
  if (cond == Cond::fails) return preconditionFailed(e);
  switch (matchTagList(r.ifNoneMatch, e.etag, weakMatch)) {
    case ListMatch::matched:
      // A match means the client already has this version: GET and HEAD are told so, and another
      // method is refused.
      return isGetOrHead(r.method) ? notModified(e) : preconditionFailed(e);
    case ListMatch::absent:
      if (checkIfModifiedSince(e, r) == Cond::fails) return notModified(e);
      break;
    case ListMatch::unmatched:
      break;
  }

  const uint64_t size = e.content.size();
  std::vector<ByteRange> ranges;
  if (!r.range.empty() && ifRangeHolds(e, r)) {
    auto parsed = parseRanges(r.range, size);
    // Some clients ask a range of everything; an empty file just answers 200.
    if (!parsed && !(parsed.error() == RangeFault::noOverlap && size == 0))
      return rangeNotSatisfiable(parsed.error(), size);
    // Ranges not worth serving, an empty list and an empty file all leave this vector empty, which
    // selects the whole file with status 200.
    if (parsed && worthServing(*parsed, size)) ranges = std::move(*parsed);
  }

  StaticReply reply;
  // Must stay the first header, because multipleRanges overwrites headers.front().
  addHeader(reply, "Content-Type", std::string(e.contentType));
  if (!e.etag.empty()) addHeader(reply, "ETag", std::string(e.etag));
  if (!unknownTime(e.lastmod)) addHeader(reply, "Last-Modified", httpDate(e.lastmod));
  addHeader(reply, "Accept-Ranges", "bytes");
  if (ranges.empty()) {
    wholeFile(reply, e, r);
  } else if (ranges.size() == 1) {
    oneRange(reply, e, ranges.front());
  } else {
    multipleRanges(reply, e, ranges);
  }
  return reply;
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The base path as it may stand in a URL inside HTML or CSS: the decoded
// path percent-encoded, so that no quote, parenthesis or space ends it early.
std::string urlPath(std::string_view path) {
  std::string out;
  for (const char ch : path) {
    // isalnum must not be given a negative value, which a plain char from 0x80 up can be. Each
    // byte is encoded by itself, so "/my app" becomes "/my%20app".
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '/' || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

// Looks for a letter, then letters, digits, "+", "-" or "." up to a colon: "mailto:x" has a
// scheme, while "a/b:c" stops at the slash.
bool hasScheme(std::string_view url) {
  if (url.empty() || !isAsciiAlpha(url.front())) return false;
  for (const char c : url.substr(1)) {
    if (c == ':') return true;
    if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The page is served at the base path itself, without a trailing slash, so
// the browser resolves its relative links against the parent of the base
// path: both root paths and relative links need the base path put in front.
std::string pageReference(std::string_view url, std::string_view base) {
  // Links within the page and URLs that name their own host or scheme stay as they are. With the
  // base "/app", both "/x.css" and "x.css" become "/app/x.css".
  if (url.empty() || url.front() == '#' || url.front() == '?' || url.starts_with("//") ||
      hasScheme(url))
    return std::string(url);
  if (url.front() == '/') return std::string(base) + std::string(url);
  return std::string(base) + "/" + std::string(url);
}

// A style sheet lies under the base path, so only its root paths need it.
std::string sheetReference(std::string_view url, std::string_view base) {
  // Two slashes start a host name, not a root path. With the base "/app", "/img/a.png" becomes
  // "/app/img/a.png", and "img/a.png" is kept.
  if (url.starts_with('/') && !url.starts_with("//")) return std::string(base) + std::string(url);
  return std::string(url);
}

// Copies the sheet while changing the values of url(). Everything before i has already been
// written to out, and the search position runs ahead of it.
std::string rewriteCss(std::string_view css, std::string_view base) {
  std::string out;
  size_t i = 0;
  for (size_t at = 0; at + 4 <= css.size(); ++at) {
    if (!startsWithNoCase(css.substr(at), "url(")) continue;
    size_t p = at + 4;
    while (p < css.size() && isAsciiSpace(css[p])) ++p;
    out += css.substr(i, p - i);
    const char quote = p < css.size() && (css[p] == '"' || css[p] == '\'') ? css[p] : '\0';
    const size_t start = quote != '\0' ? p + 1 : p;
    size_t end = css.find(quote != '\0' ? quote : ')', start);
    // A value that is never closed runs to the end of the text, so nothing is lost.
    if (end == std::string_view::npos) end = css.size();
    if (quote != '\0') out += quote;
    out += sheetReference(css.substr(start, end - start), base);
    // The closing quote or parenthesis is not written here; it goes out with the next stretch of
    // text.
    i = end;
    at = end;
  }
  out += css.substr(i);
  return out;
}

bool isUrlAttribute(std::string_view name) {
  return equalsNoCase(name, "href") || equalsNoCase(name, "src");
}

// Copies the attributes of a start tag, from just after its name to just
// after its '>', rewriting the values of href and src; returns where it
// stopped.
size_t rewriteAttributes(std::string_view html, size_t p, std::string_view base, std::string& out) {
  const size_t n = html.size();
  while (p < n) {
    const char c = html[p];
    if (c == '>') {
      out += c;
      return p + 1;
    }
    if (isAsciiSpace(c) || c == '/') {
      out += c;
      ++p;
      continue;
    }
    // Starting one past p guarantees progress, even when a stray "=" or quote stands where a name
    // should.
    size_t nameEnd = p + 1;
    while (nameEnd < n && !isAsciiSpace(html[nameEnd]) && html[nameEnd] != '=' &&
           html[nameEnd] != '>' && html[nameEnd] != '/')
      ++nameEnd;
    const std::string_view name = html.substr(p, nameEnd - p);
    out += name;
    size_t q = nameEnd;
    while (q < n && isAsciiSpace(html[q])) ++q;
    if (q >= n || html[q] != '=') {
      // An attribute without a value, such as async. The white space looked past has not been
      // copied, so p goes back to the end of the name.
      p = nameEnd;
      continue;
    }
    ++q;
    while (q < n && isAsciiSpace(html[q])) ++q;
    out += html.substr(nameEnd, q - nameEnd);
    if (q >= n) return n;
    const char quote = html[q] == '"' || html[q] == '\'' ? html[q] : '\0';
    const size_t start = quote != '\0' ? q + 1 : q;
    size_t end = start;
    // An unquoted value ends at white space or ">" but not at "/", so a path in it stays in one
    // piece.
    while (end < n &&
           (quote != '\0' ? html[end] != quote : !isAsciiSpace(html[end]) && html[end] != '>'))
      ++end;
    const std::string_view value = html.substr(start, end - start);
    if (quote != '\0') out += quote;
    out += isUrlAttribute(name) ? pageReference(value, base) : std::string(value);
    // When the closing quote is missing, the value runs to the end of the text and no quote is
    // added.
    if (quote != '\0' && end < n) {
      out += quote;
      ++end;
    }
    p = end;
  }
  return p;
}

// Where the raw text of a script or style element ends: its end tag.
size_t rawTextEnd(std::string_view html, size_t from, std::string_view tag) {
  for (size_t at = html.find("</", from); at != std::string_view::npos;
       at = html.find("</", at + 2)) {
    if (startsWithNoCase(html.substr(at + 2), tag)) return at;
  }
  return html.size();
}

// Rewrites the URL attributes of every start tag and the URLs of inline
// style elements; comments and scripts are copied as they are.
std::string rewriteHtml(std::string_view html, std::string_view base) {
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    out += html.substr(i, lt - i);
    if (html.substr(lt).starts_with("<!--")) {
      const size_t close = html.find("-->", lt + 4);
      const size_t end = close == std::string_view::npos ? html.size() : close + 3;
      out += html.substr(lt, end - lt);
      i = end;
      continue;
    }
    // Without a letter after it, "<" opens no start tag. End tags and text such as "a < b" take
    // this way and are copied with what follows.
    if (lt + 1 >= html.size() || !isAsciiAlpha(html[lt + 1])) {
      out += '<';
      i = lt + 1;
      continue;
    }
    size_t p = lt + 1;
    while (p < html.size() && !isAsciiSpace(html[p]) && html[p] != '>' && html[p] != '/') ++p;
    const std::string_view tag = html.substr(lt + 1, p - lt - 1);
    out += html.substr(lt, p - lt);
    i = rewriteAttributes(html, p, base, out);
    const bool isScript = equalsNoCase(tag, "script");
    const bool isStyle = equalsNoCase(tag, "style");
    // The contents are not markup: a "<" inside a script must not be read as a tag. The end tag
    // itself is left for the next round of the loop.
    if (isScript || isStyle) {
      const size_t end = rawTextEnd(html, i, tag);
      const std::string_view raw = html.substr(i, end - i);
      out += isStyle ? rewriteCss(raw, base) : std::string(raw);
      i = end;
    }
  }
  if (i < html.size()) out += html.substr(i);
  return out;
}

bool hasMediaType(std::string_view contentType, std::string_view mediaType) {
  // Parameters are cut off first, so "text/html; charset=utf-8" counts as "text/html". Without a
  // semicolon, npos makes substr take everything.
  const std::string_view type = trimHeader(contentType.substr(0, contentType.find(';')));
  return equalsNoCase(type, mediaType);
}

}  // namespace

// For a string piece the view points into the piece itself, so it is valid only while that piece
// lives unchanged.
std::string_view bytesOf(const BodyPiece& piece) {
  if (const auto* view = std::get_if<std::string_view>(&piece)) return *view;
  return std::get<std::string>(piece);
}

// Names are compared exactly, including case. The pointer leads into headers, so adding a header
// can make it invalid.
const std::string* StaticReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

size_t StaticReply::bodySize() const {
  size_t size = 0;
  for (const BodyPiece& piece : body) size += bytesOf(piece).size();
  return size;
}

// A HEAD request goes through the same steps as GET and loses its body only at the end, so
// Content-Length still gives the size GET would send.
StaticReply serveStatic(const scIndexEntry& entry, const StaticRequest& request) {
  StaticReply reply = serveContent(entry, request);
  if (request.method == "HEAD") reply.body.clear();
  return reply;
}

StaticContent StaticContent::make(std::span<const scIndexItem> index, std::string_view basePath) {
  StaticContent content;
  content.basePath_ = normaliseBasePath(basePath);
  content.items_.assign(index.begin(), index.end());
  // Without a base path no link needs changing, and the entries keep their stored tags and
  // compressed forms.
  if (content.basePath_.empty()) return content;
  const std::string base = urlPath(content.basePath_);
  for (scIndexItem& item : content.items_) {
    scIndexEntry& e = item.entry;
    std::string bytes;
    if (hasMediaType(e.contentType, "text/html")) {
      bytes = rewriteHtml(e.content, base);
    } else if (hasMediaType(e.contentType, "text/css")) {
      bytes = rewriteCss(e.content, base);
    } else {
      continue;
    }
    // A file without links to change keeps its stored tag and compressed forms as well.
    if (bytes == e.content) continue;
    // The content has to be replaced first, as the next three lines read it. The old tag and
    // compressed forms belong to the old bytes and would not fit the new body.
    e.content = content.keep(std::move(bytes));
    e.etag = content.keep(entityTag(e.content));
    e.gzip = content.keep(gzipBest(e.content));
    e.deflate = content.keep(deflateBest(e.content));
  }
  return content;
}

// Searches from the front, so the first of two equal paths wins. The pointer leads into items_ and
// must not outlive it.
const scIndexEntry* StaticContent::find(std::string_view requestPath) const {
  for (const scIndexItem& item : items_)
    if (item.requestPath == requestPath) return &item.entry;
  return nullptr;
}

// Each string has its own allocation, so the returned view stays valid when owned_ grows or is
// moved. Short strings held directly in a growing vector would change address.
std::string_view StaticContent::keep(std::string bytes) {
  owned_.push_back(std::make_unique<const std::string>(std::move(bytes)));
  return *owned_.back();
}

// Gives either an empty string or a path with one slash in front and none at the end: "//app/"
// becomes "/app", and "/" becomes empty. Joining paths and stripping the base rely on this form.
std::string normaliseBasePath(std::string_view basePath) {
  std::string_view path = text::trimSpace(basePath);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return {};
  return "/" + std::string(path);
}

// The root page sits at the base path itself, without a trailing slash: "/app" with "/" gives "GET
// /app", and with "/x.css" it gives "GET /app/x.css".
std::string staticRoutePattern(std::string_view basePath, std::string_view requestPath) {
  if (requestPath == "/") return basePath.empty() ? "GET /{$}" : fmt::format("GET {}", basePath);
  return fmt::format("GET {}{}", basePath, requestPath);
}

// Undoes the joining in staticRoutePattern. With the base "/app", "/app" gives "/" and
// "/app/x.css" gives "/x.css", while "/apple" leaves "le", which has no slash in front and is
// refused.
std::optional<std::string_view> stripBasePath(std::string_view basePath, std::string_view path) {
  if (!path.starts_with(basePath)) return std::nullopt;
  path.remove_prefix(basePath.size());
  if (path.empty()) return "/";
  if (!path.starts_with('/')) return std::nullopt;
  return path;
}

std::optional<sys_seconds> parseHttpDate(std::string_view text) {
  // Each form starts with a new scanner, as a failed attempt may have consumed part of the text.
  // The first form that fits up to the last character decides, even if toTime then refuses its
  // values.
  for (const auto read : {readImfFixdate, readRfc850, readAsctime}) {
    DateScanner scanner{text};
    DateFields fields;
    if (read(scanner, fields) && scanner.rest.empty()) return toTime(fields);
  }
  return std::nullopt;
}

std::string httpDate(system_clock::time_point time) {
  // Rounds down rather than towards zero, so a time before 1970 still gets the right day and a
  // clock that is not negative.
  const sys_seconds s = floor<seconds>(time);
  const auto days = floor<std::chrono::days>(s);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{s - days};
  // For 784111777 seconds, days is 9075 and the clock holds the remaining 31777 seconds, which
  // gives "Sun, 06 Nov 1994 08:49:37 GMT".
  return fmt::format(
      "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", dayNames[std::chrono::weekday{days}.c_encoding()],
      static_cast<unsigned>(date.day()), monthNames[static_cast<unsigned>(date.month()) - 1],
      static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
      clock.seconds().count());
}

}  // namespace skerry::web
