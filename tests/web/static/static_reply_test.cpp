#include "web/static/static_content.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shell/temp_dir.hpp"
#include "support/run_process.hpp"
#include "web/http/http_date.hpp"
#include "web/static/base_path.hpp"
#include "web/static/static_reply.hpp"

namespace skerry::web {

// Generated over tests/web/fixtures by tests/web/CMakeLists.txt.
std::span<const scIndexItem> fixtureIndex() noexcept;

namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;
using std::chrono::system_clock;

// The generator's SOURCE_DATE_EPOCH for the fixtures.
constexpr sys_seconds fixtureTime{1700000000s};
constexpr std::string_view fixtureDate = "Tue, 14 Nov 2023 22:13:20 GMT";

const scIndexEntry& fixture(std::string_view requestPath) {
  for (const scIndexItem& item : fixtureIndex())
    if (item.requestPath == requestPath) return item.entry;
  ADD_FAILURE() << "no fixture " << requestPath;
  std::abort();
}

// The JavaScript fixture is exactly 100 bytes, which the range cases use.
const scIndexEntry& script() {
  return fixture("/assets/app.js");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string blake2bTag(std::string_view bytes) {
  unsigned char hash[32];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  char base64[sodium_base64_ENCODED_LEN(sizeof hash, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return "\"" + std::string(base64) + "\"";
}

std::string inflate(std::string_view data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, windowBits), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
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

std::string bodyOf(const StaticReply& reply) {
  std::string body;
  for (const BodyPiece& piece : reply.body) body += bytesOf(piece);
  return body;
}

std::string headerOf(const StaticReply& reply, std::string_view name) {
  const std::string* value = reply.header(name);
  return value ? *value : "<absent>";
}

StaticRequest get() {
  return {.method = "GET"};
}

TEST(staticIndexGenerator, indexesEveryFixtureByPathAndType) {
  struct Row {
    std::string_view requestPath, path, contentType;
  };
  const Row rows[] = {
      {"/assets/app.css", "_embed/assets/app.css", "text/css; charset=utf-8"},
      {"/assets/app.js", "_embed/assets/app.js", "text/javascript; charset=utf-8"},
      {"/empty.txt", "_embed/empty.txt", "text/plain; charset=utf-8"},
      {"/favicon.ico", "_embed/favicon.ico", "image/vnd.microsoft.icon"},
      {"/", "_embed/index.html", "text/html; charset=utf-8"},
  };
  const auto index = fixtureIndex();
  ASSERT_EQ(index.size(), std::size(rows));
  for (size_t i = 0; i < index.size(); ++i) {
    EXPECT_EQ(index[i].requestPath, rows[i].requestPath);
    EXPECT_EQ(index[i].entry.path, rows[i].path);
    EXPECT_EQ(index[i].entry.contentType, rows[i].contentType);
  }
}

TEST(staticIndexGenerator, keepsBytesTagTimeAndCompressedForms) {
  for (const scIndexItem& item : fixtureIndex()) {
    const scIndexEntry& e = item.entry;
    SCOPED_TRACE(e.path);
    const std::string file = std::string(SKERRY_FIXTURES) + std::string(e.path.substr(6));
    EXPECT_EQ(e.content, readFile(file));
    EXPECT_EQ(e.etag, blake2bTag(e.content));
    EXPECT_EQ(e.etag.size(), 46u);
    EXPECT_EQ(e.lastmod, fixtureTime);
    EXPECT_EQ(inflate(e.gzip, 31), e.content);
    EXPECT_EQ(inflate(e.deflate, -15), e.content);
  }
  EXPECT_EQ(script().content.size(), 100u);
  // Every byte value survives the embedding.
  EXPECT_EQ(fixture("/favicon.ico").content.size(), 256u);
  // BLAKE2b-256 of nothing, from the algorithm's reference.
  EXPECT_EQ(fixture("/empty.txt").etag, "\"DldRwCblQ7Loqy6wYJnaodHl30d3j3eH+qtFzfEv46g=\"");
}

TEST(staticIndexGenerator, takesTheFileTimeOutsideGit) {
  const testing::TempDir dir;
  const std::string file = dir.write("a.txt", "x");
  const timespec times[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const std::string out = (dir.path() / "index.cpp").string();
  // Without SOURCE_DATE_EPOCH in its environment.
  testing::ChildProcess child(
      SKERRY_EMBED, {"--symbol", "x", "--root", dir.path().string(), "--output", out, "a.txt"},
      {"PATH=/usr/local/bin:/usr/bin:/bin"});
  ASSERT_EQ(child.wait(), testing::ExitStatus{.code = 0}) << child.err();
  EXPECT_NE(readFile(out).find("nanoseconds{1600000000123456789}"), std::string::npos);
}

TEST(staticIndexGenerator, refusesAFileWithoutContentType) {
  const testing::TempDir dir;
  dir.write("notes.xyz", "x");
  const std::string out = (dir.path() / "index.cpp").string();
  const auto result = testing::runProcess(
      SKERRY_EMBED, {"--symbol", "x", "--root", dir.path().string(), "--output", out, "notes.xyz"});
  EXPECT_EQ(result.status.code, 1);
  EXPECT_EQ(result.err, "skerry_embed: no content type for notes.xyz\n");
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(staticIndex, holdsTheDashboardFilesWithTheirTagsAndStoredForms) {
  const auto index = staticIndex();
  bool page = false;
  for (const auto& [requestPath, entry] : index) {
    SCOPED_TRACE(requestPath);
    const std::string_view inside = entry.path.substr(std::string_view("_embed").size());
    EXPECT_TRUE(entry.path.starts_with("_embed/"));
    EXPECT_EQ(requestPath, inside == "/index.html" ? "/" : inside);
    EXPECT_FALSE(entry.contentType.empty());
    EXPECT_EQ(entry.etag, blake2bTag(entry.content));
    if (!entry.gzip.empty()) {
      EXPECT_EQ(inflate(entry.gzip, 31), entry.content);
    }
    if (requestPath == "/") page = entry.contentType == "text/html; charset=utf-8";
  }
  EXPECT_TRUE(page) << "no page at /";
}

TEST(httpDate, parsesTheThreeForms) {
  const sys_seconds rfc{std::chrono::sys_days{std::chrono::November / 6 / 1994} + 8h + 49min + 37s};
  const std::pair<std::string_view, sys_seconds> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", rfc},
      {"Sunday, 06-Nov-94 08:49:37 GMT", rfc},
      {"Sun Nov  6 08:49:37 1994", rfc},
      {"Sun Nov 06 08:49:37 1994", rfc},
      {"Thursday, 01-Jan-70 00:00:00 GMT", sys_seconds{}},
      {"Monday, 01-Jan-68 00:00:00 GMT",
       sys_seconds{std::chrono::sys_days{std::chrono::January / 1 / 2068}}},
      {"Tue, 29 Feb 2028 23:59:59 GMT",
       sys_seconds{std::chrono::sys_days{std::chrono::February / 29 / 2028} + 23h + 59min + 59s}},
  };
  for (const auto& [text, time] : cases) {
    const auto parsed = parseHttpDate(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, time) << text;
  }
}

TEST(httpDate, rejectsOtherText) {
  for (const std::string_view text : {
           "",
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 06 Nov 1994 08:49:37 +0000",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 31 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:37 GMT ",
           "Sun, 06-Nov-94 08:49:37 GMT",
           "Sun Nov 6 08:49:37 94",
           "2023-11-14T22:13:20Z",
       })
    EXPECT_FALSE(parseHttpDate(text)) << text;
}

TEST(httpDate, formatsImfFixdateInWholeSeconds) {
  EXPECT_EQ(httpDate(fixtureTime + 999ms), fixtureDate);
  EXPECT_EQ(httpDate(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(parseHttpDate(httpDate(fixtureTime)), fixtureTime);
}

struct ConditionalCase {
  std::string_view method, ifMatch, ifNoneMatch, ifModifiedSince, ifUnmodifiedSince;
  unsigned status;
};

TEST(serveStatic, answersPreconditions) {
  const std::string tag(script().etag);
  const std::string weak = "W/" + tag;
  const std::string later = "Tue, 14 Nov 2023 22:13:21 GMT";
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string same(fixtureDate);
  const std::string otherThen = "\"other\", " + tag;
  const std::string junkThen = "junk, " + tag;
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
  const StaticReply notModified =
      serveStatic(script(), {.method = "GET", .ifNoneMatch = tag, .acceptEncoding = "gzip"});
  EXPECT_EQ(notModified.status, 304u);
  const std::vector<std::pair<std::string_view, std::string>> tagOnly = {{"ETag", tag}};
  EXPECT_EQ(notModified.headers, tagOnly);
  EXPECT_TRUE(notModified.body.empty());
  EXPECT_TRUE(notModified.contentEncoding.empty());

  const StaticReply failed = serveStatic(script(), {.method = "GET", .ifMatch = "\"other\""});
  EXPECT_EQ(failed.status, 412u);
  EXPECT_EQ(headerOf(failed, "Content-Length"), "0");
  EXPECT_EQ(headerOf(failed, "Content-Type"), "<absent>");
  EXPECT_TRUE(failed.body.empty());
}

TEST(serveStatic, comparesDatesInWholeSeconds) {
  scIndexEntry e = script();
  e.lastmod = fixtureTime + 500ms;
  const std::string same(fixtureDate);
  EXPECT_EQ(headerOf(serveStatic(e, get()), "Last-Modified"), fixtureDate);
  EXPECT_EQ(serveStatic(e, {.method = "GET", .ifModifiedSince = same}).status, 304u);
  EXPECT_EQ(serveStatic(e, {.method = "GET", .ifUnmodifiedSince = same}).status, 200u);
  EXPECT_EQ(serveStatic(e, {.method = "GET", .ifRange = same, .range = "bytes=0-0"}).status, 206u);
}

TEST(serveStatic, ignoresDatesWhenTheTimeIsUnknown) {
  scIndexEntry e = script();
  e.lastmod = system_clock::time_point{};
  const std::string past = "Thu, 01 Jan 1970 00:00:00 GMT";
  EXPECT_EQ(headerOf(serveStatic(e, get()), "Last-Modified"), "<absent>");
  EXPECT_EQ(serveStatic(e, {.method = "GET", .ifModifiedSince = past}).status, 200u);
  EXPECT_EQ(serveStatic(e, {.method = "GET", .ifUnmodifiedSince = past}).status, 200u);
  EXPECT_EQ(serveStatic(e, {.method = "GET", .ifRange = past, .range = "bytes=0-0"}).status, 200u);
}

TEST(serveStatic, appliesIfRangeOnlyWhenItHolds) {
  const std::string tag(script().etag);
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
    EXPECT_EQ(headerOf(reply, "Content-Range"),
              c.contentRange.empty() ? "<absent>" : c.contentRange)
        << c.range;
    EXPECT_EQ(headerOf(reply, "Content-Length"), std::to_string(c.length)) << c.range;
    EXPECT_EQ(headerOf(reply, "Content-Type"), script().contentType) << c.range;
    EXPECT_EQ(bodyOf(reply), script().content.substr(c.start, c.length)) << c.range;
  }
}

TEST(serveStatic, refusesUnsatisfiableAndMalformedRanges) {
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
    const std::string message =
        noOverlap ? "invalid range: failed to overlap\n" : "invalid range\n";
    EXPECT_EQ(bodyOf(reply), message) << range;
    EXPECT_EQ(headerOf(reply, "Content-Length"), std::to_string(message.size())) << range;
    EXPECT_EQ(headerOf(reply, "Content-Type"), "text/plain; charset=utf-8") << range;
    EXPECT_EQ(headerOf(reply, "X-Content-Type-Options"), "nosniff") << range;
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
  EXPECT_EQ(b.size(), 60u);
  const std::string_view js = script().content;
  const std::string part = "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n";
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
  const auto oneByteRanges = [](int n) {
    std::string range = "bytes=";
    for (int i = 0; i < n; ++i)
      range += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return range;
  };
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
  const StaticRequest requests[] = {
      {},
      {.range = "bytes=0-9"},
      {.range = "bytes=0-9,20-29"},
      {.range = "bytes=200-"},
      {.acceptEncoding = "gzip"},
      {.ifNoneMatch = tag},
  };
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
    EXPECT_EQ(headerOf(reply, "ETag"), css.etag) << accept;
    EXPECT_EQ(headerOf(reply, "Content-Type"), css.contentType) << accept;
    const std::string_view body = encoding == "gzip"      ? css.gzip
                                  : encoding == "deflate" ? css.deflate
                                                          : css.content;
    EXPECT_EQ(bodyOf(reply), body) << accept;
    EXPECT_EQ(headerOf(reply, "Content-Length"), std::to_string(body.size())) << accept;
    EXPECT_EQ(headerOf(reply, "Content-Encoding"), encoding.empty() ? "<absent>" : encoding)
        << accept;
    EXPECT_EQ(headerOf(reply, "Vary"), encoding.empty() ? "<absent>" : "Accept-Encoding") << accept;
  }
}

TEST(serveStatic, leavesRangesAndUpgradesUncompressed) {
  const StaticReply range =
      serveStatic(script(), {.method = "GET", .range = "bytes=0-9", .acceptEncoding = "gzip"});
  EXPECT_EQ(range.status, 206u);
  EXPECT_TRUE(range.contentEncoding.empty());
  EXPECT_EQ(headerOf(range, "Content-Encoding"), "<absent>");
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

TEST(staticContent, servesTheIndexAsItIsWithoutBasePath) {
  for (const std::string_view base : {"", "/", "  //  "}) {
    const StaticContent content = StaticContent::make(fixtureIndex(), base);
    EXPECT_EQ(content.basePath(), "");
    ASSERT_EQ(content.items().size(), fixtureIndex().size());
    for (size_t i = 0; i < content.items().size(); ++i)
      EXPECT_EQ(content.items()[i].entry.content.data(), fixtureIndex()[i].entry.content.data());
    EXPECT_EQ(content.find("/"), &content.items()[4].entry);
    EXPECT_NE(content.find("/assets/app.js"), nullptr);
    EXPECT_EQ(content.find("/index.html"), nullptr);
    EXPECT_EQ(content.find(""), nullptr);
  }
}

// One page or style sheet served under the base path /x.
std::string underBase(std::string_view contentType, std::string_view bytes,
                      std::string_view base = "/x") {
  const scIndexItem item{"/", {"_embed/f", contentType, {}, "\"t\"", bytes, {}, {}}};
  const StaticContent content = StaticContent::make(std::span(&item, 1), base);
  return std::string(content.items()[0].entry.content);
}

TEST(staticContent, basePathReachesThePageReferences) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(<link rel="icon" href="/favicon.ico">)", R"(<link rel="icon" href="/x/favicon.ico">)"},
      {R"(<script type="module" crossorigin src="/assets/index.js"></script>)",
       R"(<script type="module" crossorigin src="/x/assets/index.js"></script>)"},
      {"<link rel=stylesheet href='/assets/a.css'>",
       "<link rel=stylesheet href='/x/assets/a.css'>"},
      {"<img SRC = /i.png alt=x/>", "<img SRC = /x/i.png alt=x/>"},
      // The page is served at /x itself, so relative links would miss the base.
      {R"(<a href="api/v1/info">info</a>)", R"(<a href="/x/api/v1/info">info</a>)"},
      // Left alone: fragments, queries, other hosts and schemes, other attributes.
      {R"(<a href="#">top</a><a href="?q=1">q</a>)", R"(<a href="#">top</a><a href="?q=1">q</a>)"},
      {R"(<a href="https://example.com/a">e</a><a href="//cdn.example.com/a.js">c</a>)",
       R"(<a href="https://example.com/a">e</a><a href="//cdn.example.com/a.js">c</a>)"},
      {R"(<a href="mailto:ops@example.com" title="/assets/x">m</a>)",
       R"(<a href="mailto:ops@example.com" title="/assets/x">m</a>)"},
      {R"(<p>href="/text"</p><!-- <a href="/c"> -->)",
       R"(<p>href="/text"</p><!-- <a href="/c"> -->)"},
      {R"(<script>const a = '<a href="/s">';</script>)",
       R"(<script>const a = '<a href="/s">';</script>)"},
      {"<style>b{background:url(/b.png)}</style>", "<style>b{background:url(/x/b.png)}</style>"},
      {"a < b", "a < b"},
  };
  for (const auto& [page, expected] : cases)
    EXPECT_EQ(underBase("text/html; charset=utf-8", page), expected) << page;
}

TEST(staticContent, basePathReachesTheStyleSheetRoots) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"src:url(/assets/Inter.woff2) format(\"woff2\")",
       "src:url(/x/assets/Inter.woff2) format(\"woff2\")"},
      {"src:url(\"/assets/a.woff\"),URL( '/assets/b.woff' )",
       "src:url(\"/x/assets/a.woff\"),URL( '/x/assets/b.woff' )"},
      // Relative to the sheet, which already lies under the base.
      {"a{background:url(img.png)}", "a{background:url(img.png)}"},
      {"a{background:url(data:image/png;base64,AA==)}",
       "a{background:url(data:image/png;base64,AA==)}"},
      {"a{background:url(//cdn.example.com/a.png)}", "a{background:url(//cdn.example.com/a.png)}"},
  };
  for (const auto& [sheet, expected] : cases)
    EXPECT_EQ(underBase("text/css; charset=utf-8", sheet), expected) << sheet;
}

TEST(staticContent, basePathIsPercentEncodedInReferences) {
  EXPECT_EQ(underBase("text/html", R"(<a href="/a">)", R"( /db "ops"/ )"),
            R"(<a href="/db%20%22ops%22/a">)");
  EXPECT_EQ(underBase("text/css", "url(/a)", "/a(b)"), "url(/a%28b%29/a)");
}

TEST(staticContent, rewrittenFilesGetTheTagAndFormsOfTheirBytes) {
  StaticContent content = StaticContent::make(fixtureIndex(), "/x/");
  EXPECT_EQ(content.basePath(), "/x");
  const scIndexEntry& page = *content.find("/");
  EXPECT_NE(page.content.find(R"(src="/x/assets/app.js")"), std::string_view::npos);
  EXPECT_NE(page.content.find(R"(href="/x/assets/app.css")"), std::string_view::npos);
  EXPECT_NE(page.content.find(R"(href="/x/favicon.ico")"), std::string_view::npos);
  const scIndexEntry& css = *content.find("/assets/app.css");
  EXPECT_NE(css.content.find("url(/x/assets/font.woff2)"), std::string_view::npos);
  for (const scIndexEntry* e : {&page, &css}) {
    SCOPED_TRACE(e->path);
    EXPECT_EQ(e->etag, blake2bTag(e->content));
    EXPECT_NE(e->etag, fixture(e == &page ? "/" : "/assets/app.css").etag);
    EXPECT_EQ(inflate(e->gzip, 31), e->content);
    EXPECT_EQ(inflate(e->deflate, -15), e->content);
    EXPECT_EQ(e->lastmod, fixtureTime);
  }
  // Everything else is the embedded file itself.
  const scIndexEntry& js = *content.find("/assets/app.js");
  EXPECT_EQ(js.content.data(), script().content.data());
  EXPECT_EQ(js.etag, script().etag);
  // The views stay valid when the set moves.
  const StaticContent moved = std::move(content);
  EXPECT_EQ(moved.find("/")->etag, blake2bTag(moved.find("/")->content));
}

TEST(basePath, placesTheRoutes) {
  EXPECT_EQ(staticRoutePattern("", "/"), "GET /{$}");
  EXPECT_EQ(staticRoutePattern("", "/assets/a.js"), "GET /assets/a.js");
  EXPECT_EQ(staticRoutePattern("/x", "/"), "GET /x");
  EXPECT_EQ(staticRoutePattern("/x", "/assets/a.js"), "GET /x/assets/a.js");

  const std::tuple<std::string_view, std::string_view, std::optional<std::string_view>> cases[] = {
      {"", "/", "/"},
      {"", "/assets/a.js", "/assets/a.js"},
      {"/x", "/x", "/"},
      {"/x", "/x/assets/a.js", "/assets/a.js"},
      {"/x", "/x/", "/"},
      {"/x", "/xy", std::nullopt},
      {"/x", "/assets/a.js", std::nullopt},
  };
  for (const auto& [base, path, handled] : cases)
    EXPECT_EQ(stripBasePath(base, path), handled) << base << " " << path;
}

}  // namespace
}  // namespace skerry::web
