/*
 * Checks the users of the web interface and the HideQueries setting. Hashes are first tested alone
 * with isBcryptHash, then inside whole configurations that are decoded and validated. Further
 * tests cover the order of users, the warnings around their table, and how effectiveSettings
 * combines a top-level HideQueries with a server's own.
 */
#include "shell/web_users.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/config.hpp"
#include "shell/effective.hpp"

namespace skerry::shell {
namespace {

const std::string server = "[[Server]]\nName = \"db1\"\nConnStr = \"host=x\"\n";
// The hash of "secret", made by crypt_r.
const std::string hash = "$2b$05$.ZvOG9ZiMI/lvVKeKIB6GuUe5W5qRgpHqK6zSDy38vLR4DmI7Ir42";

TEST(isBcryptHash, takesTheThreeBcryptPrefixesOnly) {
  // Drops the seven characters of "$2b$05$" and leaves the 53 of salt and digest. The cases can
  // then vary the prefix, the cost and the length one at a time.
  const std::string tail = hash.substr(7);
  const std::pair<std::string, bool> cases[] = {
      {hash, true},
      {"$2a$05$" + tail, true},
      {"$2y$31$" + tail, true},
      {"$2x$05$" + tail, false},  // the old buggy variant
      {"$2$05$" + tail, false},
      {"$2b$03$" + tail, false},  // costs run from 04 to 31
      {"$2b$32$" + tail, false},
      {"$2b$5$" + tail, false},
      {"$2b$05$" + tail.substr(1), false},
      {"$2b$05$" + tail + "x", false},
      {"$2b$05$" + tail.substr(1) + "+", false},  // not bcrypt's alphabet
      {"$2b$05$" + tail.substr(1) + "=", false},
      {"$6$salt$abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ab", false},
      {"secret", false},
      {"", false},
  };
  // The cases that end in "+" or "=" drop one character first, so the length stays right and the
  // alphabet alone decides.
  for (const auto& [text, valid] : cases) EXPECT_EQ(isBcryptHash(text), valid) << text;
}

TEST(webUsers, decodesInFileOrderAndValidates) {
  // "" when the text decodes and validates, else the message.
  const auto validate = [](const std::string& text) -> std::string {
    // Decoding and validation are separate steps: a wrong type fails here, while a bad name or
    // hash gets through and is refused by IsValid below. The prefix on the message shows which
    // step failed.
    const auto config = decodeConfig(text);
    if (!config) return "decoding failed: " + config.error().message;
    const auto ok = config->IsValid();
    return ok ? "" : ok.error().message;
  };
  // Web = 1 and HideQueries stand before the server, because after it they would be keys of that
  // server. The doubled backslash in a\\tb leaves a TOML escape, so the name holds a real tab,
  // which the message prints escaped again. Spaces and non-ASCII letters are accepted in names,
  // but a colon, a control character or an empty name is not.
  const std::pair<std::string, std::string> cases[] = {
      {server + "[Web.Users]\nalice = \"" + hash + "\"\n", ""},
      {server + "[web.users]\n\"bob smith\" = \"" + hash + "\"\n\"é\" = \"" + hash + "\"\n", ""},
      {server + "[Web.Users]\n\"a:b\" = \"" + hash + "\"\n", "invalid web user name \"a:b\""},
      {server + "[Web.Users]\n\"\" = \"" + hash + "\"\n", "invalid web user name \"\""},
      {server + "[Web.Users]\n\"a\\tb\" = \"" + hash + "\"\n", "invalid web user name \"a\\tb\""},
      {server + "[Web.Users]\nalice = \"secret\"\n",
       "web user \"alice\": password hash is not a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {server + "[Web.Users]\nalice = 1\n",
       "decoding failed: toml: line 5 (last key \"Web.Users.alice\"): incompatible types: TOML "
       "value has type integer; destination has type string"},
      {server + "[Web]\nUsers = \"alice\"\n",
       "decoding failed: toml: line 5 (last key \"Web.Users\"): incompatible types: TOML value "
       "has type string; destination has type table"},
      {"Web = 1\n" + server,
       "decoding failed: toml: line 1 (last key \"Web\"): incompatible types: TOML value has "
       "type integer; destination has type table"},
      {"HideQueries = \"yes\"\n" + server,
       "decoding failed: toml: line 1 (last key \"HideQueries\"): incompatible types: TOML value "
       "has type string; destination has type boolean"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(validate(text), message) << text;

  // zed comes before alice, so a reader that sorted the names would fail.
  const auto config =
      decodeConfig(server + "[Web.Users]\nzed = \"" + hash + "\"\nalice = \"" + hash + "\"\n");
  ASSERT_TRUE(config);
  // Guards the indexing below.
  ASSERT_EQ(config->WebUsers.Users.size(), 2u);
  EXPECT_EQ(config->WebUsers.Users[0].Name, "zed");
  EXPECT_EQ(config->WebUsers.Users[1].Name, "alice");
  EXPECT_EQ(config->WebUsers.Users[1].Hash, hash);
}

TEST(webUsers, aWebTableOfUsersAloneWarnsOfNothing) {
  std::vector<ConfigWarning> warnings;
  ASSERT_TRUE(decodeConfig(server + "[Web]\n[Web.Users]\nalice = \"" + hash + "\"\n", warnings));
  EXPECT_TRUE(warnings.empty());
  // The vector is still empty here, so the single warning must come from this call.
  ASSERT_TRUE(decodeConfig(server + "[Web]\nUsrs = {}\n", warnings));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text(),
            "line 5: unknown configuration key \"Web.Usrs\"; did you mean \"Users\"?");
}

TEST(hideQueries, aServerValueOverridesTheTopLevelOne) {
  // A key that follows a server's text belongs to that server. The first server therefore has no
  // value of its own and takes the top-level true, the second says false, and the third says true
  // with a lower-case key.
  const auto config = decodeConfig("HideQueries = true\n" + server + server +
                                   "HideQueries = false\n" + server + "hidequeries = true\n");
  ASSERT_TRUE(config);
  EXPECT_TRUE(effectiveSettings(*config, config->Server[0]).hideQueries);
  EXPECT_FALSE(effectiveSettings(*config, config->Server[1]).hideQueries);
  EXPECT_TRUE(effectiveSettings(*config, config->Server[2]).hideQueries);

  // Here the key belongs to the second server and nothing is set at the top, so the first one
  // falls back to false.
  const auto plain = decodeConfig(server + server + "HideQueries = true\n");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(effectiveSettings(*plain, plain->Server[0]).hideQueries);
  EXPECT_TRUE(effectiveSettings(*plain, plain->Server[1]).hideQueries);
}

}  // namespace
}  // namespace skerry::shell
