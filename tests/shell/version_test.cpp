/*
 * Checks how versionText() joins version, commit, revision and time into one line, with empty
 * strings for unknown parts.
 */
#include "shell/version.hpp"

#include <gtest/gtest.h>

namespace skerry::shell {
namespace {

TEST(versionText, composesTheKnownParts) {
  struct Case {
    const char* version;
    const char* commit;
    const char* revision;
    const char* time;
    const char* text;
  };
  // A version gains a leading v, and an empty one becomes devel. The commit wins over the
  // revision, which is otherwise cut to seven characters: 0123456789abcdef gives 0123456.
  const Case cases[] = {
      {"", "", "", "", "devel ()"},
      {"2.1.0", "abc1234", "abc1234def5678", "2025-01-31T10:00:00Z",
       "v2.1.0 (abc1234) 2025-01-31T10:00:00Z"},
      {"1.0.3", "", "", "", "v1.0.3 ()"},
      {"", "", "0123456789abcdef", "", "devel (0123456)"},
      {"", "", "abc", "", "devel (abc)"},
      {"", "c0ffee1", "0123456789abcdef", "", "devel (c0ffee1)"},
      {"", "", "", "2025-01-31T10:00:00Z", "devel () 2025-01-31T10:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionText(c.version, c.commit, c.revision, c.time), c.text);
  }
}

}  // namespace
}  // namespace skerry::shell
