/*
 * Tests how a static index is turned into the set of files served under a base path. Without a
 * base path the entries must pass through untouched, down to the address of their bytes. With one,
 * references inside pages and style sheets gain the prefix, and the changed files need a new tag
 * and new compressed forms, while other files keep the embedded ones. The small cases go through
 * underBase, which builds a set of one file; the last test uses the full fixture index.
 */
#include "web/static/static_content.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "web/static/static_fixtures.hpp"

namespace skerry::web {
namespace {

TEST(staticContent, servesTheIndexAsItIsWithoutBasePath) {
  // Blanks and slashes at the ends are trimmed, so all three of these come down to an empty base
  // path.
  for (const std::string_view base : {"", "/", "  //  "}) {
    const StaticContent content = StaticContent::make(fixtureIndex(), base);
    EXPECT_EQ(content.basePath(), "");
    ASSERT_EQ(content.items().size(), fixtureIndex().size());
    // Comparing addresses rather than text shows that the embedded bytes are used in place and not
    // copied.
    for (size_t i = 0; i < content.items().size(); ++i)
      EXPECT_EQ(content.items()[i].entry.content.data(), fixtureIndex()[i].entry.content.data());
    // Item 4 is the page, last of the five fixtures. The pointer must lead into the set's own
    // items, and the page answers at / alone, not at /index.html or an empty path.
    EXPECT_EQ(content.find("/"), &content.items()[4].entry);
    EXPECT_NE(content.find("/assets/app.js"), nullptr);
    EXPECT_EQ(content.find("/index.html"), nullptr);
    EXPECT_EQ(content.find(""), nullptr);
  }
}

// One page or style sheet served under the base path /x.
std::string underBase(std::string_view contentType, std::string_view bytes,
                      std::string_view base = "/x") {
  // The time and both compressed forms are left empty, since these cases look at the rewritten
  // text alone. The content type decides whether the bytes are treated as a page or as a sheet.
  const scIndexItem item{"/", {"_embed/f", contentType, {}, "\"t\"", bytes, {}, {}}};
  const StaticContent content = StaticContent::make(std::span(&item, 1), base);
  // Returned as a copy because the entry holds a view, and the set that may own the rewritten
  // bytes ends with this function.
  return std::string(content.items()[0].entry.content);
}

TEST(staticContent, basePathReachesThePageReferences) {
  // Attribute names match in either case, and values may be in double quotes, single quotes or
  // none. Markup inside comments, scripts and plain text stays as it is, but a style element is
  // handled like a sheet, so its url(/b.png) becomes url(/x/b.png).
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
  // Unlike links in a page, relative URLs in a sheet are kept: they resolve against the sheet's
  // own address. The function name matches in either case, and blanks around the URL survive.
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
  // The outer blanks and the last slash are trimmed first; then the inner blank becomes %20 and
  // each quote %22, so the base cannot end the attribute early.
  EXPECT_EQ(underBase("text/html", R"(<a href="/a">)", R"( /db "ops"/ )"),
            R"(<a href="/db%20%22ops%22/a">)");
  // Parentheses are encoded too, as a bare closing one would end an unquoted url().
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
    // The tag must also differ from the embedded file's, or a browser holding the page from
    // another base path would be told that its copy is current.
    EXPECT_NE(e->etag, fixture(e == &page ? "/" : "/assets/app.css").etag);
    EXPECT_EQ(inflate(e->gzip, 31), e->content);
    EXPECT_EQ(inflate(e->deflate, -15), e->content);
    // Rewriting does not touch the time, which stays that of the source file.
    EXPECT_EQ(e->lastmod, fixtureTime);
  }
  // Everything else is the embedded file itself.
  const scIndexEntry& js = *content.find("/assets/app.js");
  EXPECT_EQ(js.content.data(), script().content.data());
  EXPECT_EQ(js.etag, script().etag);
  // The views stay valid when the set moves.
  const StaticContent moved = std::move(content);
  // Looked up afresh in the new object: both the entry and the bytes it views must still be there
  // after the move.
  EXPECT_EQ(moved.find("/")->etag, blake2bTag(moved.find("/")->content));
}

}  // namespace
}  // namespace skerry::web
