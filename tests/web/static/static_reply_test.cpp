/*
 * Tests serveStatic, which turns one index entry and the request headers into a status, headers
 * and body without any network. The cases follow the order in which an answer is decided:
 * preconditions first, then If-Range and Range, then the choice of a stored compressed form. Most
 * of them use the 100-byte script fixture, so that range limits and lengths can be read straight
 * from the tables. Replies are compared through bodyOf and headerOf, which flatten the body pieces
 * and make a missing header visible.
 */
#include "web/static/static_reply.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/static/static_fixtures.hpp"

namespace skerry::web {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Joins the pieces in order, since a multipart body is made of several while a whole file is a
// single one.
std::string bodyOf(const StaticReply& reply) {
  std::string body;
  for (const BodyPiece& piece : reply.body) body += bytesOf(piece);
  return body;
}

// A missing header reads as <absent>, which keeps it apart from one sent with an empty value.
std::string headerOf(const StaticReply& reply, std::string_view name) {
  const std::string* value = reply.header(name);
  return value ? *value : "<absent>";
}

StaticRequest get() {
  return {.method = "GET"};
}

// One row of the precondition table. An empty view stands for a header that was not sent.
struct ConditionalCase {
  std::string_view method, ifMatch, ifNoneMatch, ifModifiedSince, ifUnmodifiedSince;
  unsigned status;
};

TEST(serveStatic, answersPreconditions) {
  const std::string tag(script().etag);
  const std::string weak = "W/" + tag;
  // One second after and one second before the fixture's time, to pin down which side of each date
  // comparison includes equality.
  const std::string later = "Tue, 14 Nov 2023 22:13:21 GMT";
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string same(fixtureDate);
  const std::string otherThen = "\"other\", " + tag;
  // The matching tag comes after something that is no tag, so reading must stop before it is
  // reached and the match must fail.
  const std::string junkThen = "junk, " + tag;
  // Empty list elements are skipped, so the one real tag between the commas still counts.
  const std::string commas = " , ," + tag + " ,";
  const std::string weakInList = "\"other\", " + weak;
  const ConditionalCase cases[] = {
      {"GET", "", "", "", "", 200},
      // If-Match needs a strong match; an unparsable entry ends the list.
      {"GET", tag, "", "", "", 200},
      {"GET", weak, "", "", "", 412},
      {"GET", "*", "", "", "", 200},
      {"GET", otherThen, "", "", "", 200},
      {"GET", commas, "", "", "", 200},
      {"GET", "\"other\"", "", "", "", 412},
      {"GET", junkThen, "", "", "", 412},
      {"GET", "\"unterminated", "", "", "", 412},
      {"POST", "\"other\"", "", "", "", 412},
      // If-Unmodified-Since only without If-Match, ignored when unparsable.
      {"GET", "", "", "", same, 200},
      {"GET", "", "", "", later, 200},
      {"GET", "", "", "", earlier, 412},
      {"GET", "", "", "", "yesterday", 200},
      {"GET", tag, "", "", earlier, 200},
      // If-None-Match compares weakly: 304 for GET and HEAD, 412 otherwise.
      {"GET", "", tag, "", "", 304},
      {"HEAD", "", tag, "", "", 304},
      {"POST", "", tag, "", "", 412},
      {"GET", "", weak, "", "", 304},
      {"GET", "", weakInList, "", "", 304},
      {"GET", "", "*", "", "", 304},
      {"PUT", "", "*", "", "", 412},
      {"GET", "", "\"other\"", "", "", 200},
      {"GET", "", "junk", "", "", 200},
      // If-Modified-Since only without If-None-Match, and only for GET and HEAD.
      {"GET", "", "", same, "", 304},
      {"HEAD", "", "", later, "", 304},
      {"GET", "", "", earlier, "", 200},
      {"GET", "", "", "yesterday", "", 200},
      {"POST", "", "", same, "", 200},
      {"GET", "", "\"other\"", same, "", 200},
      // If-Match is decided first.
      {"GET", "\"other\"", tag, "", "", 412},
  };
  // Every row runs against the same file, so the status depends on the method and the four headers
  // alone.
  for (const ConditionalCase& c : cases) {
    const StaticReply reply = serveStatic(script(), {.method = c.method,
                                                     .ifMatch = c.ifMatch,
                                                     .ifNoneMatch = c.ifNoneMatch,
                                                     .ifModifiedSince = c.ifModifiedSince,
                                                     .ifUnmodifiedSince = c.ifUnmodifiedSince});
    EXPECT_EQ(reply.status, c.status)
        << c.method << " If-Match: " << c.ifMatch << " If-None-Match: " << c.ifNoneMatch
        << " If-Modified-Since: " << c.ifModifiedSince
        << " If-Unmodified-Since: " << c.ifUnmodifiedSince;
  }
}

TEST(serveStatic, answersTheWholeFile) {
  const scIndexEntry& page = fixture("/");
  const StaticReply reply = serveStatic(page, get());
  EXPECT_EQ(reply.status, 200u);
  // The whole list is compared, so the order of the headers and the absence of any other are part
  // of the check.
  const std::vector<std::pair<std::string_view, std::string>> headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"ETag", std::string(page.etag)},
      {"Last-Modified", std::string(fixtureDate)},
      {"Accept-Ranges", "bytes"},
      {"Content-Length", std::to_string(page.content.size())},
  };
  EXPECT_EQ(reply.headers, headers);
  EXPECT_EQ(bodyOf(reply), page.content);
  // The body is the embedded bytes themselves, not a copy.
  ASSERT_EQ(reply.body.size(), 1u);
  EXPECT_EQ(bytesOf(reply.body[0]).data(), page.content.data());
  EXPECT_TRUE(reply.contentEncoding.empty());
}

TEST(serveStatic, notModifiedAndPreconditionFailedCarryNoEntity) {
  const std::string tag(script().etag);
  // Gzip is accepted here on purpose: a 304 has no body, so it must not pick a stored form or name
  // an encoding.
  const StaticReply notModified =
      serveStatic(script(), {.method = "GET", .ifNoneMatch = tag, .acceptEncoding = "gzip"});
  EXPECT_EQ(notModified.status, 304u);
  // The tag is all that a 304 repeats; type, length and date are left out.
  const std::vector<std::pair<std::string_view, std::string>> tagOnly = {{"ETag", tag}};
  EXPECT_EQ(notModified.headers, tagOnly);
  EXPECT_TRUE(notModified.body.empty());
  EXPECT_TRUE(notModified.contentEncoding.empty());

  const StaticReply failed = serveStatic(script(), {.method = "GET", .ifMatch = "\"other\""});
  EXPECT_EQ(failed.status, 412u);
  // The 412 states a length of zero, so the client knows that no body follows.
  EXPECT_EQ(headerOf(failed, "Content-Length"), "0");
  EXPECT_EQ(headerOf(failed, "Content-Type"), "<absent>");
  EXPECT_TRUE(failed.body.empty());
}

TEST(serveStatic, comparesDatesInWholeSeconds) {
  scIndexEntry e = script();
  // HTTP dates have no fractions. Compared exactly, a file changed at 22:13:20.5 would be newer
  // than its own Last-Modified, and the date sent back by a client would give 200 instead of 304.
  e.lastmod = fixtureTime + 500ms;
  const std::string same(fixtureDate);
  EXPECT_EQ(headerOf(serveStatic(e, get()), "Last-Modified"), fixtureDate);
  EXPECT_EQ(serveStatic(e, {.method = "GET", .ifModifiedSince = same}).status, 304u);
  EXPECT_EQ(serveStatic(e, {.method = "GET", .ifUnmodifiedSince = same}).status, 200u);
  // If-Range needs the same cut to whole seconds, or the date would not match and the range would
  // be dropped.
  EXPECT_EQ(serveStatic(e, {.method = "GET", .ifRange = same, .range = "bytes=0-0"}).status, 206u);
}

TEST(serveStatic, ignoresDatesWhenTheTimeIsUnknown) {
  scIndexEntry e = script();
  // A time point of zero means that the file's time is not known, so no Last-Modified is sent.
  e.lastmod = system_clock::time_point{};
  // This is the very date of a zero time point. If it were compared, If-Modified-Since would give
  // 304 and If-Range would let the range through with 206; both must give 200.
  const std::string past = "Thu, 01 Jan 1970 00:00:00 GMT";
  EXPECT_EQ(headerOf(serveStatic(e, get()), "Last-Modified"), "<absent>");
  EXPECT_EQ(serveStatic(e, {.method = "GET", .ifModifiedSince = past}).status, 200u);
  EXPECT_EQ(serveStatic(e, {.method = "GET", .ifUnmodifiedSince = past}).status, 200u);
  EXPECT_EQ(serveStatic(e, {.method = "GET", .ifRange = past, .range = "bytes=0-0"}).status, 200u);
}

TEST(serveStatic, appliesIfRangeOnlyWhenItHolds) {
  const std::string tag(script().etag);
  // If-Range holds for the strong tag or for exactly the file's date. A weak tag fails, and so
  // does a later date, which If-Unmodified-Since would accept.
  const std::pair<std::string, unsigned> cases[] = {
      {tag, 206},
      {"W/" + tag, 200},
      {"\"other\"", 200},
      {std::string(fixtureDate), 206},
      {"Tue, 14 Nov 2023 22:13:21 GMT", 200},
      {"Tue, 14 Nov 2023 22:13:19 GMT", 200},
      {"tomorrow", 200},
  };
  for (const auto& [ifRange, status] : cases) {
    const StaticReply reply =
        serveStatic(script(), {.method = "GET", .ifRange = ifRange, .range = "bytes=0-9"});
    EXPECT_EQ(reply.status, status) << ifRange;
    // When the condition fails the range is ignored, not refused: bytes 0 to 9 make 10 bytes, the
    // whole file 100.
    EXPECT_EQ(reply.bodySize(), status == 206 ? 10u : 100u) << ifRange;
  }
  // Without a Range, If-Range changes nothing.
  EXPECT_EQ(serveStatic(script(), {.method = "GET", .ifRange = "\"other\""}).status, 200u);
}

TEST(serveStatic, answersSingleRanges) {
  struct Case {
    std::string_view range;
    unsigned status;
    std::string_view contentRange;
    size_t start, length;  // of the body within the file
  };
  // Both ends of a range are inclusive, so 60- covers 60 to 99, which is 40 bytes. An end past the
  // file is cut to 99, and a suffix longer than the file starts at 0. In the last row 61 and 60
  // bytes add up to 121, more than the 100 of the file.
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},
      {"bytes=-5", 206, "bytes 95-99/100", 95, 5},
      {"bytes=-1000", 206, "bytes 0-99/100", 0, 100},
      {"bytes=60-", 206, "bytes 60-99/100", 60, 40},
      {"bytes=90-1000", 206, "bytes 90-99/100", 90, 10},
      {"bytes=99-99", 206, "bytes 99-99/100", 99, 1},
      {"bytes= 3 - 4 ,, ", 206, "bytes 3-4/100", 3, 2},
      // Ranges past the end are dropped while another one overlaps.
      {"bytes=100-,0-1", 206, "bytes 0-1/100", 0, 2},
      // An empty set, or a sum above the size, gives the whole file.
      {"bytes=", 200, "", 0, 100},
      {"bytes=0-,0-", 200, "", 0, 100},
      {"bytes=0-60,40-99", 200, "", 0, 100},
  };
  for (const Case& c : cases) {
    const StaticReply reply = serveStatic(script(), {.method = "GET", .range = c.range});
    EXPECT_EQ(reply.status, c.status) << c.range;
    // A whole answer must have no Content-Range at all, which the empty field in the table stands
    // for.
    EXPECT_EQ(headerOf(reply, "Content-Range"),
              c.contentRange.empty() ? "<absent>" : c.contentRange)
        << c.range;
    EXPECT_EQ(headerOf(reply, "Content-Length"), std::to_string(c.length)) << c.range;
    // A single range keeps the file's own type; only several ranges change it to multipart.
    EXPECT_EQ(headerOf(reply, "Content-Type"), script().contentType) << c.range;
    EXPECT_EQ(bodyOf(reply), script().content.substr(c.start, c.length)) << c.range;
  }
}

TEST(serveStatic, refusesUnsatisfiableAndMalformedRanges) {
  // The flag tells the two kinds of refusal apart. Well-formed ranges that miss the file get
  // Content-Range with its size, while a syntax error gets none. One bad entry spoils the whole
  // set, as in 0-1,x, although a range that merely misses the file is dropped. The last end value
  // does not fit in 64 bits and counts as a syntax error.
  const std::pair<std::string_view, bool> cases[] = {
      // Nothing overlaps: Content-Range tells the size.
      {"bytes=100-", true},
      {"bytes=100-200", true},
      {"bytes=100-,200-", true},
      {"bytes=-0", true},
      // Syntax errors.
      {"items=0-9", false},
      {"Bytes=0-9", false},
      {"bytes=9-5", false},
      {"bytes=5", false},
      {"bytes=-", false},
      {"bytes=a-5", false},
      {"bytes=+1-5", false},
      {"bytes=1-2-3", false},
      {"bytes=--5", false},
      {"bytes=0-1,x", false},
      {"bytes=0-99999999999999999999", false},
  };
  for (const auto& [range, noOverlap] : cases) {
    const StaticReply reply = serveStatic(script(), {.method = "GET", .range = range});
    EXPECT_EQ(reply.status, 416u) << range;
    EXPECT_EQ(headerOf(reply, "Content-Range"), noOverlap ? "bytes */100" : "<absent>") << range;
    // The body is a short text, so type and length must describe this message and not the file.
    const std::string message =
        noOverlap ? "invalid range: failed to overlap\n" : "invalid range\n";
    EXPECT_EQ(bodyOf(reply), message) << range;
    EXPECT_EQ(headerOf(reply, "Content-Length"), std::to_string(message.size())) << range;
    EXPECT_EQ(headerOf(reply, "Content-Type"), "text/plain; charset=utf-8") << range;
    EXPECT_EQ(headerOf(reply, "X-Content-Type-Options"), "nosniff") << range;
    // The tag names the file's bytes, which are not what this answer carries.
    EXPECT_EQ(headerOf(reply, "ETag"), "<absent>") << range;
  }
}

TEST(serveStatic, answersSeveralRangesAsMultipart) {
  // Out of order, kept as asked.
  const StaticReply reply =
      serveStatic(script(), {.method = "GET", .range = "bytes=10-14, -3,0-9"});
  EXPECT_EQ(reply.status, 206u);
  const std::string type = headerOf(reply, "Content-Type");
  constexpr std::string_view prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string b = type.substr(prefix.size());
  // The length is fixed, which keeps Content-Length equal between two replies to the same ranges
  // even though their boundaries differ.
  EXPECT_EQ(b.size(), 60u);
  const std::string_view js = script().content;
  // Every part repeats the file's type after its Content-Range, and a blank line then opens its
  // bytes.
  const std::string part = "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n";
  // The suffix -3 becomes 97-99 of 100. The first boundary has no line break before it, the later
  // ones do, and the last ends in two dashes.
  const std::string expected =
      "--" + b + "\r\nContent-Range: bytes 10-14/100" + part + std::string(js.substr(10, 5)) +
      "\r\n--" + b + "\r\nContent-Range: bytes 97-99/100" + part + std::string(js.substr(97, 3)) +
      "\r\n--" + b + "\r\nContent-Range: bytes 0-9/100" + part + std::string(js.substr(0, 10)) +
      "\r\n--" + b + "--\r\n";
  EXPECT_EQ(bodyOf(reply), expected);
  EXPECT_EQ(headerOf(reply, "Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(headerOf(reply, "Content-Range"), "<absent>");
  // Boundaries differ between responses.
  const StaticReply again = serveStatic(script(), {.method = "GET", .range = "bytes=0-0,1-1"});
  EXPECT_NE(headerOf(again, "Content-Type"), type);
}

// Ranges that would make the reply outgrow the file get the whole file.
TEST(serveStatic, answersAmplifyingRangesWithTheWholeFile) {
  // Takes every second byte, so three ranges read bytes=0-0,2-2,4-4. They never touch or overlap,
  // which leaves their number as the only thing under test.
  const auto oneByteRanges = [](int n) {
    std::string range = "bytes=";
    for (int i = 0; i < n; ++i)
      range += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return range;
  };
  // Sixteen ranges are still answered in parts, and seventeen give the whole file although they
  // ask for just 17 of its 100 bytes. In the fourth row bytes 5 to 9 are asked for twice, in the
  // fifth only byte 50 is.
  const std::pair<std::string, unsigned> cases[] = {
      {oneByteRanges(16), 206},  {oneByteRanges(17), 200},
      {"bytes=0-4,5-9", 206},     // touching is not overlapping
      {"bytes=0-9,5-14", 200},    // overlapping
      {"bytes=50-59,0-50", 200},  // overlapping out of order
      {"bytes=0-0,0-0", 200},     // the same byte twice
      {"bytes=0-99,0-0", 200},    // more than the file
  };
  for (const auto& [range, status] : cases) {
    const StaticReply reply = serveStatic(script(), {.method = "GET", .range = range});
    EXPECT_EQ(reply.status, status) << range;
    if (status == 200) {
      EXPECT_EQ(bodyOf(reply), script().content) << range;
    }
  }
}

TEST(serveStatic, servesAnEmptyFileWholeWhateverRangeOverlaps) {
  const scIndexEntry& empty = fixture("/empty.txt");
  // No range can overlap a file without bytes, yet the well-formed ones give 200 here and not the
  // 416 that a longer file gives. The syntax is still checked first, so x is refused.
  const std::pair<std::string_view, unsigned> cases[] = {
      {"", 200}, {"bytes=0-", 200}, {"bytes=-1", 200}, {"bytes=0-0", 200}, {"bytes=x", 416},
  };
  for (const auto& [range, status] : cases) {
    const StaticReply reply = serveStatic(empty, {.method = "GET", .range = range});
    EXPECT_EQ(reply.status, status) << range;
    if (status == 200) {
      EXPECT_EQ(headerOf(reply, "Content-Length"), "0") << range;
      EXPECT_TRUE(reply.body.empty()) << range;
    }
  }
}

TEST(serveStatic, headGetsTheHeadersOfGetWithoutBody) {
  const std::string tag(script().etag);
  // One request for each kind of answer: whole, single range, multipart, 416, compressed and 304.
  // The method is filled in by the loop.
  const StaticRequest requests[] = {
      {},
      {.range = "bytes=0-9"},
      {.range = "bytes=0-9,20-29"},
      {.range = "bytes=200-"},
      {.acceptEncoding = "gzip"},
      {.ifNoneMatch = tag},
  };
  // Taken by value because the method is set twice on the same request.
  for (StaticRequest request : requests) {
    request.method = "GET";
    const StaticReply got = serveStatic(script(), request);
    request.method = "HEAD";
    const StaticReply head = serveStatic(script(), request);
    EXPECT_EQ(head.status, got.status) << request.range;
    EXPECT_TRUE(head.body.empty()) << request.range;
    ASSERT_EQ(head.headers.size(), got.headers.size()) << request.range;
    for (size_t i = 0; i < head.headers.size(); ++i) {
      EXPECT_EQ(head.headers[i].first, got.headers[i].first);
      // Multipart boundaries are new for every response.
      if (head.headers[i].first != "Content-Type" || got.status != 206) {
        EXPECT_EQ(head.headers[i].second, got.headers[i].second) << got.headers[i].first;
      }
    }
  }
}

TEST(serveStatic, sendsTheStoredCompressedFormOfTheWholeFile) {
  const scIndexEntry& css = fixture("/assets/app.css");
  // The first encoding in the client's order that has a stored form wins, so deflate is chosen
  // when it stands before gzip. An entry with a q parameter is passed over, even with q=1, and br
  // is skipped as there is no stored form for it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"gzip", "gzip"},
      {"br, gzip", "gzip"},
      {"deflate, gzip", "deflate"},
      {" deflate ", "deflate"},
      {"gzip;q=1", ""},
      {"gzip;q=1, deflate", "deflate"},
      {"br", ""},
      {"", ""},
  };
  for (const auto& [accept, encoding] : cases) {
    const StaticReply reply = serveStatic(css, {.method = "GET", .acceptEncoding = accept});
    EXPECT_EQ(reply.status, 200u) << accept;
    EXPECT_EQ(reply.contentEncoding, encoding) << accept;
    // The tag is the same for every form, being made from the uncompressed content.
    EXPECT_EQ(headerOf(reply, "ETag"), css.etag) << accept;
    EXPECT_EQ(headerOf(reply, "Content-Type"), css.contentType) << accept;
    const std::string_view body = encoding == "gzip"      ? css.gzip
                                  : encoding == "deflate" ? css.deflate
                                                          : css.content;
    EXPECT_EQ(bodyOf(reply), body) << accept;
    // The length counts the bytes sent, so for a stored form it is the compressed size.
    EXPECT_EQ(headerOf(reply, "Content-Length"), std::to_string(body.size())) << accept;
    EXPECT_EQ(headerOf(reply, "Content-Encoding"), encoding.empty() ? "<absent>" : encoding)
        << accept;
    // Vary comes only with a stored form; the plain answer from this function has none.
    EXPECT_EQ(headerOf(reply, "Vary"), encoding.empty() ? "<absent>" : "Accept-Encoding") << accept;
  }
}

TEST(serveStatic, leavesRangesAndUpgradesUncompressed) {
  // Content-Range counts bytes of the plain file, so a part cut from a compressed form would not
  // fit it.
  const StaticReply range =
      serveStatic(script(), {.method = "GET", .range = "bytes=0-9", .acceptEncoding = "gzip"});
  EXPECT_EQ(range.status, 206u);
  EXPECT_TRUE(range.contentEncoding.empty());
  EXPECT_EQ(headerOf(range, "Content-Encoding"), "<absent>");
  // A request marked as an upgrade gets the plain bytes even though it accepts gzip and the script
  // has a stored form.
  const StaticReply upgrade =
      serveStatic(script(), {.method = "GET", .acceptEncoding = "gzip", .upgrade = true});
  EXPECT_TRUE(upgrade.contentEncoding.empty());
  EXPECT_EQ(bodyOf(upgrade), script().content);
  // A Range that is ignored leaves a whole answer, which the stored form serves.
  const StaticReply ignored =
      serveStatic(script(), {.method = "GET", .range = "bytes=0-,0-", .acceptEncoding = "gzip"});
  EXPECT_EQ(ignored.status, 200u);
  EXPECT_EQ(ignored.contentEncoding, "gzip");
}

}  // namespace
}  // namespace skerry::web
