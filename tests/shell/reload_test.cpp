/*
 * Checks how two decoded configurations are compared and how a configuration file is read from
 * disk. The comparison tests turn TOML text into configurations through parse and look at the
 * lists of names that compareConfigs returns. The file test writes its input into a temporary
 * directory, then checks the error text, the decoded flag and the servers left after sharding.
 */
#include "shell/reload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/shard.hpp"
#include "shell/temp_dir.hpp"

namespace skerry::shell {
namespace {

// Throws when the text does not decode, so a mistake in a test's own input ends that test instead
// of being compared.
configType parse(const std::string& text) {
  auto cfg = decodeConfig(text);
  if (!cfg) throw std::runtime_error(cfg.error().message);
  return *cfg;
}

// The extra text lands inside the same [[Server]] table, so its keys belong to this server. It
// must end in a newline when more text follows.
std::string server(const std::string& name, const std::string& extra = "") {
  return "[[Server]]\nName = \"" + name + "\"\nConnStr = \"host=h" + name + "\"\n" + extra;
}

using Names = std::vector<std::string>;

TEST(CompareConfigs, namesWhatARunningDaemonMustStartAndStop) {
  struct Case {
    const char* what;
    std::string before, after;
    Names added, removed, changed;
  };
  // Top-level keys stand before the first [[Server]], or they would belong to that server. Raising
  // the default Refresh from 10s to 20s changes a, while b keeps its own 5s. In the last case a
  // has the value "prepared" both times, yet moving it to the top still counts as a change.
  const Case cases[] = {
      {"the same file", server("a") + server("b"), server("b") + server("a"), {}, {}, {}},
      {"tags alone", server("a", "Tags = [\"x\"]\n"), server("a", "Tags = [\"y\"]\n"), {}, {}, {}},
      {"added and removed",
       server("a") + server("b"),
       server("c") + server("a") + server("d"),
       {"c", "d"},
       {"b"},
       {}},
      {"a connection string",
       server("a") + server("b"),
       server("a") + "[[Server]]\nName = \"b\"\nConnStr = \"host=other\"\n",
       {},
       {},
       {"b"}},
      {"a default that one server overrides",
       "Refresh = \"10s\"\n" + server("a") + server("b", "Refresh = \"5s\"\n"),
       "Refresh = \"20s\"\n" + server("a") + server("b", "Refresh = \"5s\"\n"),
       {},
       {},
       {"a"}},
      {"the same value written at the top instead",
       server("a", "QueryMode = \"prepared\"\n"),
       "QueryMode = \"prepared\"\n" + server("a"),
       {},
       {},
       {"a"}},
  };
  for (const auto& c : cases) {
    const auto change = compareConfigs(parse(c.before), parse(c.after));
    // Vectors compare in order: c and d are expected as the new file lists them.
    EXPECT_EQ(change.added, c.added) << c.what;
    EXPECT_EQ(change.removed, c.removed) << c.what;
    EXPECT_EQ(change.changed, c.changed) << c.what;
  }
}

TEST(CompareConfigs, namesTheSettingsThatOnlyARestartApplies) {
  const auto before = parse(server("a"));
  // HSTS comes first here but last in the expected list, so the result does not follow the file's
  // order.
  const auto after = parse("[Web]\nHSTS = true\nTLSMinVersion = \"1.3\"\n" + server("a"));
  EXPECT_EQ(compareConfigs(before, after).needsRestart, (Names{"Web.TLSMinVersion", "Web.HSTS"}));
  EXPECT_EQ(compareConfigs(after, after).needsRestart, Names{});
}

TEST(ReadConfigFile, givesStartUpsMessageAndTellsAnUnreadableFileFromAnInvalidOne) {
  testing::TempDir dir;
  std::vector<ConfigWarning> warnings;
  bool decoded = true;
  // The text is well-formed TOML and fails on the value of Refresh, so the call returns an error
  // although decoded is true.
  const auto path = dir.write("c.toml", "Refresh = \"1ms\"\n" + server("a"));
  const auto invalid = readConfigFile(path, warnings, &decoded);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(decoded);
  EXPECT_TRUE(invalid.error().message.starts_with("invalid config file " + path + ": "))
      << invalid.error().message;

  // The flag is still true from the call above, so the false below must come from this call.
  const auto missing = readConfigFile((dir.path() / "none.toml").string(), warnings, &decoded);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(decoded);

  const auto sharded = readConfigFile(
      dir.write("s.toml", "Shard = \"1/2\"\n" + server("a") + server("b") + server("c")), warnings);
  ASSERT_TRUE(sharded) << sharded.error().message;
  const auto shard = parseShard("1/2");
  ASSERT_TRUE(shard);
  // The expected count is worked out with the shard's own owns, so the test does not depend on
  // which names fall into shard 1/2.
  size_t owned = 0;
  for (const char* name : {"a", "b", "c"}) owned += shard->owns(name) ? 1 : 0;
  EXPECT_EQ(sharded->Server.size(), owned);
}

}  // namespace
}  // namespace skerry::shell
