/*
 * Checks the [Web] table of the configuration: decoding, warnings for unknown keys, type errors
 * and validation. The first three tests feed TOML text to decodeConfig and look at the fields, the
 * warnings or the exact error message. The last one builds webType values directly and calls
 * IsValid, so its messages do not depend on the decoder.
 */
#include "shell/web_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/config.hpp"

namespace skerry::shell {
namespace {

// Takes up three lines, which matters wherever a test expects a line number after it.
const std::string server = "[[Server]]\nName = \"db1\"\nConnStr = \"host=x\"\n";

TEST(webConfig, decodesTheTableWithKeysMatchedIgnoringCase) {
  std::vector<ConfigWarning> warnings;
  const auto config = decodeConfig(server +
                                       "[web]\ntlscertfile = \"/c.pem\"\nTLSKeyFile = \"/k.pem\"\n"
                                       "TLSClientCAFile = \"/ca.pem\"\ntlsminversion = \"1.3\"\n"
                                       "hsts = true\n",
                                   warnings);
  // Stops the test here on failure, since the lines below dereference config.
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(config->Web.TLSCertFile, "/c.pem");
  EXPECT_EQ(config->Web.TLSKeyFile, "/k.pem");
  EXPECT_EQ(config->Web.TLSClientCAFile, "/ca.pem");
  EXPECT_EQ(config->Web.TLSMinVersion, "1.3");
  EXPECT_TRUE(config->Web.HSTS);
  EXPECT_TRUE(config->Web.tls());
  EXPECT_TRUE(config->IsValid());

  // Without a [Web] table the defaults apply: no TLS and no HSTS.
  const auto none = decodeConfig(server);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Web.tls());
  EXPECT_FALSE(none->Web.HSTS);
}

// Users belong to their own reader: neither the key nor its table warns.
TEST(webConfig, warnsOfUnknownKeysInFileOrderButNotOfUsers) {
  std::vector<ConfigWarning> warnings;
  const auto config = decodeConfig(
      "[Web]\nTLSCertFlie = \"x\"\nHSTS = false\nPort = 1\n[Web.Users]\nalice = \"$2y$...\"\n"
      "[Web.users.x]\n" +
          server + "Nmae = \"a\"\n",
      warnings);
  ASSERT_TRUE(config) << config.error().message;
  std::vector<std::string> lines;
  for (const auto& w : warnings) lines.push_back(w.text());
  // A suggestion appears for the two misspelt keys but not for Port. It gives the bare key, while
  // the unknown key is shown with its table.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "line 2: unknown configuration key \"Web.TLSCertFlie\"; did you mean "
                       "\"TLSCertFile\"?",
                       "line 4: unknown configuration key \"Web.Port\"",
                       "line 11: unknown configuration key \"Server.Nmae\"; did you mean \"Name\"?",
                   }));
}

TEST(webConfig, namesLineAndKeyOfAWrongValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"Web = 1\n",
       "toml: line 1 (last key \"Web\"): incompatible types: TOML value has type integer; "
       "destination has type table"},
      {"[Web]\n\nHSTS = \"yes\"\n",
       "toml: line 3 (last key \"Web.HSTS\"): incompatible types: TOML value has type string; "
       "destination has type bool"},
      {"[web]\ntlsminversion = 1.3\n",
       "toml: line 2 (last key \"web.tlsminversion\"): incompatible types: TOML value has type "
       "float; destination has type string"},
  };
  for (const auto& [text, message] : cases) {
    const auto config = decodeConfig(text);
    // The error may be read only when there is no value, so a text that decodes must end the test
    // here.
    ASSERT_FALSE(config.has_value()) << text;
    EXPECT_EQ(config.error().message, message);
  }
}

TEST(webConfig, validatesThePairTheClientCAsAndTheVersion) {
  // Fields that a case leaves out keep their defaults, and an empty message means valid. A client
  // CA needs the certificate too, and the version must be exactly "1.2" or "1.3", without a
  // prefix.
  const std::pair<webType, std::string> cases[] = {
      {{}, ""},
      {{.TLSCertFile = "c", .TLSKeyFile = "k", .TLSMinVersion = "1.2"}, ""},
      {{.TLSCertFile = "c"}, "Web: TLSCertFile without TLSKeyFile"},
      {{.TLSKeyFile = "k"}, "Web: TLSKeyFile without TLSCertFile"},
      {{.TLSClientCAFile = "ca"}, "Web: TLSClientCAFile without TLSCertFile"},
      {{.TLSCertFile = "c", .TLSKeyFile = "k", .TLSMinVersion = "TLSv1.3"},
       "Web: invalid TLSMinVersion \"TLSv1.3\", must be \"1.2\" or \"1.3\""},
      // HSTS without TLS does nothing, which is no error: plain replies never carry it.
      {{.HSTS = true}, ""},
  };
  for (const auto& [web, message] : cases) {
    const auto ok = web.IsValid();
    // A valid result becomes the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(ok ? "" : ok.error().message, message) << web.TLSCertFile << web.TLSMinVersion;
  }
}

}  // namespace
}  // namespace skerry::shell
