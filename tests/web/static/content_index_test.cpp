/*
 * Checks the embedding generator in two ways: the table built from the fixtures is compared with
 * the files on disk, and the SKERRY_EMBED program is run on a temporary directory, where its exit
 * status, error text and output are read. The last test holds the dashboard's own table to the
 * same rules without fixing its list of files. Tags and compressed forms are checked against the
 * content itself, so just one hash, that of the empty file, is written out.
 */
#include "web/static/content_index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/temp_dir.hpp"
#include "support/run_process.hpp"
#include "web/static/static_fixtures.hpp"

namespace skerry::web {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
  // Rows are compared by position, so the order counts too: entries follow the embedded path,
  // which puts _embed/index.html, served as /, last.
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
    // Dropping the six characters of _embed turns _embed/assets/app.css into /assets/app.css,
    // which is then read from below the fixture directory.
    const std::string file = std::string(SKERRY_FIXTURES) + std::string(e.path.substr(6));
    EXPECT_EQ(e.content, readFile(file));
    EXPECT_EQ(e.etag, blake2bTag(e.content));
    // A 32-byte hash takes 44 base64 characters with padding, and the two quotes make 46.
    EXPECT_EQ(e.etag.size(), 46u);
    EXPECT_EQ(e.lastmod, fixtureTime);
    // To zlib, 31 means a 15-bit window in a gzip wrapper, and -15 the same window over raw
    // deflate data with no header.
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
  // Access time, then modification time. The nanoseconds are set so that a time cut to whole
  // seconds would fail the search below.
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
  // A refused file must leave no output behind that a later build step could take for a finished
  // index.
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(staticIndex, holdsTheDashboardFilesWithTheirTagsAndStoredForms) {
  const auto index = staticIndex();
  bool page = false;
  for (const auto& [requestPath, entry] : index) {
    SCOPED_TRACE(requestPath);
    const std::string_view inside = entry.path.substr(std::string_view("_embed").size());
    EXPECT_TRUE(entry.path.starts_with("_embed/"));
    // Just the top index page changes its path; _embed/assets/a.js would have to be served as
    // /assets/a.js.
    EXPECT_EQ(requestPath, inside == "/index.html" ? "/" : inside);
    EXPECT_FALSE(entry.contentType.empty());
    EXPECT_EQ(entry.etag, blake2bTag(entry.content));
    // An entry here may come without a gzip form, so only a stored one is unpacked.
    if (!entry.gzip.empty()) {
      EXPECT_EQ(inflate(entry.gzip, 31), entry.content);
    }
    if (requestPath == "/") page = entry.contentType == "text/html; charset=utf-8";
  }
  EXPECT_TRUE(page) << "no page at /";
}

}  // namespace
}  // namespace skerry::web
