/*
 * Checks ConnConfig::parse on two points: messages for rejected strings hide the password, and
 * addsApplicationName() is true when neither the string nor PGAPPNAME gives a name.
 */
#include "pg/conn_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace skerry::pg {
namespace {

TEST(ConnConfig, rejectedStringsNeverShowThePassword) {
  struct Case {
    const char* connstr;
    const char* message;
  };
  // The mask is five x's whatever it covers, seven characters in "pa%zzss" or four in "cret", so
  // the length stays hidden too. In "password=se cret" the space ends the value, and the stray
  // word is masked because it may be the password's tail.
  const Case cases[] = {
      {"postgresql://u:pa%zzss@h/db", "invalid percent-encoded token: \"xxxxx\""},
      {"postgresql://u@h/db?password=s%zzz", "invalid percent-encoded token: \"xxxxx\""},
      {"postgresql://u:sec%2@h", "invalid percent-encoded token: \"xxxxx\""},
      {"host=x password=se cret", "missing \"=\" after \"xxxxx\" in connection info string"},
      {"host=x password='secret", "unterminated quoted string in connection info string"},
      {"host=x password=abc def=1", "invalid connection option \"def\""},
      {"postgresql://u:s3cret@[::1/db",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgresql://u:xxxxx@[::1/db\""},
  };
  for (const auto& c : cases) {
    const auto cfg = ConnConfig::parse(c.connstr);
    ASSERT_FALSE(cfg.has_value()) << c.connstr;
    EXPECT_EQ(cfg.error().message, c.message) << c.connstr;
  }
}

// PGAPPNAME belongs to the whole process: it is cleared first so an inherited value cannot decide
// the result, and again at the end for the tests that follow.
TEST(ConnConfig, addsApplicationNameOnlyWhenNothingSetsIt) {
  ::unsetenv("PGAPPNAME");
  EXPECT_TRUE(ConnConfig::parse("host=/tmp dbname=x")->addsApplicationName());
  EXPECT_TRUE(ConnConfig::parse("postgresql:///x")->addsApplicationName());
  EXPECT_FALSE(ConnConfig::parse("host=/tmp application_name=mine")->addsApplicationName());
  EXPECT_FALSE(ConnConfig::parse("postgresql:///x?application_name=mine")->addsApplicationName());
  ::setenv("PGAPPNAME", "fromenv", 1);
  EXPECT_FALSE(ConnConfig::parse("host=/tmp")->addsApplicationName());
  ::unsetenv("PGAPPNAME");
}

}  // namespace
}  // namespace skerry::pg
