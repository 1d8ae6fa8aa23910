/*
 * Tests the static routes end to end: entries are built by hand, made into a StaticContent,
 * registered on a Router and fetched over HTTP from a TestServer. Where the reply tests look at
 * one function, these look at what reaches the client, including the middleware that compresses
 * answers on the way out. Site holds a small page and script at a chosen base path, and LargeSite
 * one big file. Both keep the strings and items that the entries view for as long as the server
 * runs.
 */
#include "web/static/static_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "support/inflate.hpp"
#include "web/http/content_codec.hpp"
#include "web/http/entity_tag.hpp"
#include "web/http_client.hpp"
#include "web/large_file.hpp"
#include "web/test_server.hpp"

namespace skerry::web {
namespace {

using testing::get;
using testing::LogFile;
using testing::TestServer;

// Holds two references from the root, an href and a src, for the base path test to find rewritten.
constexpr std::string_view page =
    R"(<!doctype html><link rel="icon" href="/favicon.svg"><script src="/assets/app.js"></script>)";
constexpr std::string_view script = "console.log('a script long enough to be worth a range');";

// A page and its script, served under `basePath` as the daemon serves the
// dashboard: static routes first, then an API route beside them.
struct Site {
  explicit Site(std::string_view basePath) {
    // The same second as the Last-Modified date expected below, Tue, 14 Nov 2023 22:13:20 GMT.
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    // The page has a stored gzip form but no deflate one, and the script has neither. The tests
    // rely on this difference to tell stored compression from compression per request.
    items[0] = {
        "/", {"_embed/index.html", "text/html; charset=utf-8", time, pageTag, page, pageGzip, {}}};
    items[1] = {"/assets/app.js",
                {"_embed/assets/app.js",
                 "text/javascript; charset=utf-8",
                 time,
                 scriptTag,
                 script,
                 {},
                 {}}};
    auto r = std::make_shared<Router>();
    auto content = std::make_shared<const StaticContent>(StaticContent::make(items, basePath));
    // Registration reports failure through its result, which is checked here because a missing
    // route would otherwise show up only as a puzzling 404 later.
    EXPECT_TRUE(registerStaticRoutes(content, *r));
    EXPECT_TRUE(r->handle("GET /api/v1/info",
                          [](const Request&) { return textReply(http::status::ok, "api"); }));
    server = std::make_unique<TestServer>(r);
  }
  testing::Reply get(std::string_view target, const testing::Headers& headers = {}) const {
    return testing::get(server->endpoint(), target, headers);
  }

  // These strings are set before the constructor body runs, and the items then hold views of them,
  // so they must not change afterwards.
  std::string pageTag = entityTag(page);
  std::string scriptTag = entityTag(script);
  std::string pageGzip = gzipBest(page);
  scIndexItem items[2];
  // Declared last and therefore destroyed first, so the server is gone before the strings and
  // items behind its content.
  std::unique_ptr<TestServer> server;
};

TEST(staticRoutes, serveThePageAtTheRootOnlyWithItsTagAndTime) {
  LogFile log;
  Site site("");
  const auto full = site.get("/");
  EXPECT_EQ(full.result(), http::status::ok);
  EXPECT_EQ(full.body(), page);
  EXPECT_EQ(full[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(full[http::field::etag], entityTag(page));
  EXPECT_EQ(full[http::field::etag].size(), 46u);
  EXPECT_EQ(full[http::field::last_modified], "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(full[http::field::content_length], std::to_string(page.size()));

  // Sends back the very tag and date that the server gave out, as a browser would, and each alone
  // must be enough for a 304.
  const auto tagged = site.get("/", {{"If-None-Match", std::string(full[http::field::etag])}});
  EXPECT_EQ(tagged.result(), http::status::not_modified);
  EXPECT_TRUE(tagged.body().empty());
  const auto dated =
      site.get("/", {{"If-Modified-Since", std::string(full[http::field::last_modified])}});
  EXPECT_EQ(dated.result(), http::status::not_modified);

  const auto head = testing::fetch(site.server->endpoint(), http::verb::head, "/");
  EXPECT_EQ(head.result(), http::status::ok);
  // HEAD has to state the size of the page although no body follows.
  EXPECT_EQ(head[http::field::content_length], std::to_string(page.size()));
  EXPECT_EQ(head[http::field::etag], full[http::field::etag]);
  EXPECT_TRUE(head.body().empty());

  // The page answers at / only: neither its file name nor a directory path leads to it.
  EXPECT_EQ(site.get("/index.html").result(), http::status::not_found);
  EXPECT_EQ(site.get("/assets/").result(), http::status::not_found);
  // The path exists but not for this method, so the answer is 405 and not 404.
  const auto post = testing::fetch(site.server->endpoint(), http::verb::post, "/");
  EXPECT_EQ(post.result(), http::status::method_not_allowed);
  EXPECT_EQ(site.get("/api/v1/info").body(), "api\n");
}

TEST(staticRoutes, rangesAndStoredCompressionReachTheWire) {
  LogFile log;
  Site site("");
  const auto part = site.get("/assets/app.js", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.result(), http::status::partial_content);
  EXPECT_EQ(part.body(), script.substr(0, 10));
  // The size after the slash is that of the whole script, not of the part.
  EXPECT_EQ(part[http::field::content_range], "bytes 0-9/" + std::to_string(script.size()));

  const auto both = site.get("/assets/app.js", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(both.result(), http::status::partial_content);
  EXPECT_TRUE(both[http::field::content_type].starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(both.body().find("Content-Range: bytes 4-5/"), std::string::npos);
  // The length covers boundaries and part headers as well, not just the four bytes asked for.
  EXPECT_EQ(both[http::field::content_length], std::to_string(both.body().size()));

  const auto stored = site.get("/", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(stored[http::field::content_encoding], "gzip");
  // Compared with the stored bytes themselves, so the page must arrive exactly as it was
  // compressed beforehand.
  EXPECT_EQ(stored.body(), site.pageGzip);
  EXPECT_EQ(stored[http::field::etag], entityTag(page));
  // The script has no stored form: the middleware compresses it per request.
  const auto live = site.get("/assets/app.js", {{"Accept-Encoding", "deflate"}});
  EXPECT_EQ(live[http::field::content_encoding], "deflate");
  EXPECT_EQ(testing::inflateText(live.body(), false), script);
}

// A part is never compressed on the fly, since Content-Range counts the
// bytes of the file itself; whether a stored form exists makes no odds.
TEST(staticRoutes, aPartIsSentUncompressed) {
  LogFile log;
  Site site("");
  // The page has a stored gzip form and the script has none, which covers both ways an answer
  // could get compressed.
  for (const char* path : {"/", "/assets/app.js"}) {
    const std::string_view whole = std::string_view(path) == "/" ? page : script;
    const auto part = site.get(path, {{"Range", "bytes=2-11"}, {"Accept-Encoding", "gzip"}});
    EXPECT_EQ(part.result(), http::status::partial_content) << path;
    EXPECT_EQ(part.find(http::field::content_encoding), part.end()) << path;
    EXPECT_EQ(part[http::field::content_range], "bytes 2-11/" + std::to_string(whole.size()));
    // Bytes 2 to 11 are inclusive, so the part is 10 bytes long and starts at offset 2.
    EXPECT_EQ(part.body(), whole.substr(2, 10)) << path;
    const auto vary = testing::headerValues(part, "Vary");
    // Vary must name Accept-Encoding even though this part is not encoded, because the same
    // address can answer differently to other clients.
    EXPECT_NE(std::find(vary.begin(), vary.end(), "Accept-Encoding"), vary.end()) << path;
    const auto parts = site.get(path, {{"Range", "bytes=0-1,4-5"}, {"Accept-Encoding", "deflate"}});
    EXPECT_EQ(parts.result(), http::status::partial_content) << path;
    EXPECT_EQ(parts.find(http::field::content_encoding), parts.end()) << path;
    EXPECT_NE(parts.body().find("Content-Range: bytes 4-5/"), std::string::npos) << path;
  }
}

TEST(staticRoutes, aBasePathHoldsEveryFileAndRewritesThePage) {
  LogFile log;
  // The blanks and the last slash are trimmed, which leaves /x as the base.
  Site site(" /x/ ");
  const auto pageAtBase = site.get("/x");
  EXPECT_EQ(pageAtBase.result(), http::status::ok);
  EXPECT_NE(pageAtBase.body().find(R"(src="/x/assets/app.js")"), std::string::npos);
  EXPECT_NE(pageAtBase.body().find(R"(href="/x/favicon.svg")"), std::string::npos);
  // The tag describes the bytes served, not the page as built.
  EXPECT_EQ(pageAtBase[http::field::etag], entityTag(pageAtBase.body()));
  EXPECT_EQ(site.get("/x/assets/app.js").body(), script);

  // The base replaces the root instead of adding to it: the old paths are gone, another prefix
  // finds nothing, and /x/ with a slash is not the page.
  for (std::string_view miss : {"/", "/x/", "/assets/app.js", "/y/assets/app.js"}) {
    EXPECT_EQ(site.get(miss).result(), http::status::not_found) << miss;
  }
}

struct LargeSite {
  LargeSite() {
    // Tag, time and both compressed forms are empty, so the bytes alone matter here.
    items[0] = {"/assets/large.js",
                {"_embed/assets/large.js",
                 "text/javascript; charset=utf-8",
                 {},
                 {},
                 testing::largeFileBytes(),
                 {},
                 {}}};
    auto r = std::make_shared<Router>();
    EXPECT_TRUE(registerStaticRoutes(
        std::make_shared<const StaticContent>(StaticContent::make(items, "")), *r));
    server = std::make_unique<TestServer>(r);
  }
  scIndexItem items[1];
  std::unique_ptr<TestServer> server;
};

TEST(staticRoutes, aLargeCompiledInFileArrivesWholeInEveryForm) {
  LogFile log;
  LargeSite site;
  const std::string_view bytes = testing::largeFileBytes();
  // One client makes all the requests of both rounds, so an answer is also tried after earlier
  // large ones and after a HEAD without body.
  testing::Client c(site.server->endpoint());
  for (int round = 0; round < 2; ++round) {
    const auto whole = c.request(http::verb::get, "/assets/large.js");
    EXPECT_EQ(whole.result(), http::status::ok);
    EXPECT_EQ(whole[http::field::content_length], std::to_string(bytes.size()));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both large texts when they differ.
    EXPECT_TRUE(whole.body() == bytes);
    const auto part =
        c.request(http::verb::get, "/assets/large.js", {{"Range", "bytes=1000-150999"}});
    EXPECT_EQ(part.result(), http::status::partial_content);
    // From 1000 to 150999 inclusive makes 150000 bytes, so the file must hold at least 151000.
    EXPECT_TRUE(part.body() == bytes.substr(1000, 150000));
    const auto head = c.request(http::verb::head, "/assets/large.js");
    EXPECT_EQ(head[http::field::content_length], std::to_string(bytes.size()));
  }
}

}  // namespace
}  // namespace skerry::web
