/*
 * Checks the steps that turn a command line into settings, first one at a time and then through
 * prepare(). webSettings() derives the base path and origin from the external URL, and
 * checkListenAddress() accepts or rejects the listen address; prepare() gives either Settings or
 * an exit code and reports errors on the stream it is handed. Captured supplies those streams in
 * memory, so the tests can compare the exact output.
 */
#include "shell/startup.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/temp_dir.hpp"

namespace skerry::shell {
namespace {

TEST(webSettings, derivesBasePathAndOrigin) {
  struct Case {
    std::string exturl;
    std::string basePath;
    std::string corsOrigin;
  };
  // The path is percent-decoded, then loses trailing white space, then trailing slashes:
  // /mon%2Fitor/%20 becomes "/mon/itor/ " and ends as /mon/itor. Leading slashes shrink to one and
  // inner ones stay, so /a//b/ gives /a//b. Slashes alone give /, and a missing path gives an
  // empty string. The origin gets a lower-case scheme, keeps the host's case and the port, and
  // drops the user part.
  const Case cases[] = {
      {"", "", "*"},
      {"https://db-proxy:8443/a/b/", "/a/b", "https://db-proxy:8443"},
      {"HTTPS://Example.COM/x", "/x", "https://Example.COM"},
      {"http://example.com", "", "http://example.com"},
      {"http://example.com/", "/", "http://example.com"},
      {"http://example.com//a", "/a", "http://example.com"},
      {"http://example.com//", "/", "http://example.com"},
      {"http://example.com/a//b/", "/a//b", "http://example.com"},
      {"http://h/mon%2Fitor/%20", "/mon/itor", "http://h"},
      {"http://h/x%e2%80%83", "/x", "http://h"},
      {"http://h/%20/x", "/ /x", "http://h"},
      {"http://h/%20", "/", "http://h"},
      {"http://h/a%20b", "/a b", "http://h"},
      {"http://user:p%40ss@h:80/p?q=%zz#top", "/p", "http://h:80"},
      {"http://[::1]:8080/m", "/m", "http://[::1]:8080"},
      {"http://[fe80::1%25eth0]/m", "/m", "http://[fe80::1%eth0]"},
      {"http://h:/m", "/m", "http://h:"},
      {"http:///m", "/m", "http://"},
  };
  for (const auto& c : cases) {
    const auto got = webSettings(c.exturl);
    ASSERT_TRUE(got.has_value()) << c.exturl << ": " << got.error().message;
    EXPECT_EQ(got->basePath, c.basePath) << c.exturl;
    EXPECT_EQ(got->corsOrigin, c.corsOrigin) << c.exturl;
  }
}

TEST(webSettings, rejectsBadURLsAndSchemes) {
  // A malformed URL is quoted in the message with control characters escaped, while a well-formed
  // one with another scheme, or none, gets the scheme message. localhost:8080/pgmon is in the
  // second group because localhost is read as its scheme. A bad escape is refused in the path or
  // the fragment, though the accepted cases allow %zz in a query.
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/a%2", "bad exturl \"http://h/a%2\""},
      {"http://h/%zz", "bad exturl \"http://h/%zz\""},
      {"http://h/#%z", "bad exturl \"http://h/#%z\""},
      {"http://h:port/", "bad exturl \"http://h:port/\""},
      {"http://h:80:x/", "bad exturl \"http://h:80:x/\""},
      {"http://[::1/", "bad exturl \"http://[::1/\""},
      {"http://[::1]x/", "bad exturl \"http://[::1]x/\""},
      {"http://[db]/", "bad exturl \"http://[db]/\""},
      {"http://a b/", "bad exturl \"http://a b/\""},
      {"http://a%41/", "bad exturl \"http://a%41/\""},
      {"http://us er@h/", "bad exturl \"http://us er@h/\""},
      {"http://h/\x01", "bad exturl \"http://h/\\x01\""},
      {"http://h/\x7f", "bad exturl \"http://h/\\x7f\""},
      {":foo", "bad exturl \":foo\""},
      {"1http://h/", "bad exturl \"1http://h/\""},
      {"example.com/pgmon", "exturl scheme must be http or https"},
      {"localhost:8080/pgmon", "exturl scheme must be http or https"},
      {"//example.com/pgmon", "exturl scheme must be http or https"},
      {"ftp://example.com/", "exturl scheme must be http or https"},
      {"http+unix://x/", "exturl scheme must be http or https"},
  };
  for (const auto& [exturl, message] : cases) {
    const auto got = webSettings(exturl);
    ASSERT_FALSE(got.has_value()) << exturl;
    EXPECT_EQ(got.error().message, message);
  }
}

TEST(checkListenAddress, wantsHostColonPort) {
  // Only the shape is checked: a colon between host and port, with IPv6 hosts in brackets. Either
  // side may be empty, and the port may be a name or a number beyond 65535, as in :99999.
  const std::pair<std::string, bool> cases[] = {
      {":8080", true},      {"127.0.0.1:9000", true}, {":", true},
      {"localhost:", true}, {"[::1]:80", true},       {"[::]:", true},
      {":http", true},      {":99999", true},         {"8080", false},
      {"", false},          {"::1:80", false},        {"[::1]", false},
      {"[::1]x:80", false}, {"[::1]:80:81", false},   {"a]:80", false},
      {"[a[b]:80", false},  {"[a:80", false},         {"localhost", false},
  };
  for (const auto& [listen, ok] : cases) {
    const auto got = checkListenAddress(listen);
    EXPECT_EQ(got.has_value(), ok) << listen;
    if (!got) {
      EXPECT_EQ(got.error().message, "bad listen address \"" + listen + "\"");
    }
  }
}

// Output streams whose text the test can read back.
class Captured {
 public:
  Captured() : file_(::open_memstream(&data_, &size_)) {}
  // The stream keeps the addresses of data_ and size_, so the object must stay where it was built.
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  ~Captured() {
    // Closing can still write to the buffer, so data_ is freed only afterwards; open_memstream
    // leaves the freeing to the caller.
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() const { return file_; }
  std::string text() {
    // data_ and size_ are up to date only after a flush, and only until the next write.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  // Declared last so that data_ and size_ are initialised before open_memstream receives their
  // addresses; otherwise their initialisers could overwrite what it stored.
  std::FILE* file_;
};

TEST(prepare, givesTheSettingsOfAValidStart) {
  const testing::TempDir dir;
  const auto path =
      dir.write("c.toml", "Refresh = \"10s\"\n[[Server]]\nName = \"db1\"\nConnStr = \"host=x\"\n");
  // Flags may follow the config path, so the -l after it still counts.
  const std::vector<std::string> args = {
      "-d", "--exturl", "HTTPS://proxy:8443/mon/", "--logfile", "x.log", path, "-l", "127.0.0.1:0"};
  Captured out;
  Captured err;
  const auto prepared = prepare(args, out.file(), err.file());
  ASSERT_TRUE(std::holds_alternative<Settings>(prepared)) << err.text();
  const auto& s = std::get<Settings>(prepared);
  EXPECT_EQ(s.listen, "127.0.0.1:0");
  EXPECT_EQ(s.exturl, "HTTPS://proxy:8443/mon/");
  EXPECT_EQ(s.logfile, "x.log");
  EXPECT_TRUE(s.debug);
  EXPECT_EQ(s.basePath, "/mon");
  EXPECT_EQ(s.corsOrigin, "https://proxy:8443");
  EXPECT_EQ(s.cfgfile, path);
  EXPECT_EQ(s.config.Refresh, std::chrono::seconds(10));
  ASSERT_EQ(s.config.Server.size(), 1u);
  EXPECT_EQ(s.config.Server[0].Name, "db1");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
}

TEST(prepare, checksTheCommandLineBeforeTheFile) {
  // Each row drops the fault that the row before reported: the first has a bad address, a bad
  // scheme and a missing file, and only the address is reported.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-l", "8080", "-e", "ftp://x", "/missing"},
       "sabrel-skerry: error: bad listen address \"8080\"\n"},
      {{"-e", "ftp://x", "/missing"},
       "sabrel-skerry: error: exturl scheme must be http or https\n"},
      {{"/missing"},
       "sabrel-skerry: error: failed to open config file: open /missing: no such file or "
       "directory\n"},
  };
  for (const auto& [args, message] : cases) {
    Captured out;
    Captured err;
    const auto prepared = prepare(args, out.file(), err.file());
    ASSERT_TRUE(std::holds_alternative<int>(prepared));
    EXPECT_EQ(std::get<int>(prepared), 1);
    EXPECT_EQ(err.text(), message);
    EXPECT_EQ(out.text(), "");
  }
}

}  // namespace
}  // namespace skerry::shell
