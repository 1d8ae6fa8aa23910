/*
 * Checks two text parsers against tables of inputs: one takes the ID out of an "epoch:id" text,
 * the other reads a signed 64-bit integer. Both return a value or an error, and the exact error
 * text is compared, so rewording a message in the collector breaks these cases.
 */
#include "collector/status.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace skerry::collector {
namespace {

TEST(nextXidOf, dropsTheEpochOfEpochColonId) {
  EXPECT_EQ(nextXidOf("0:745"), "745");
  // An empty ID after the colon still counts as success; a text with no colon or with two is
  // refused.
  EXPECT_EQ(nextXidOf("2:"), "");
  for (const std::string_view bad : {"745", "1:2:3", ""}) {
    SCOPED_TRACE(bad);
    const auto xid = nextXidOf(bad);
    ASSERT_FALSE(xid);
    EXPECT_EQ(xid.error().message,
              "invalid next_xid \"" + std::string(bad) + "\" in pg_control_checkpoint");
  }
}

TEST(parseInt64, failsWithTheTextsOfStrconv) {
  const struct {
    std::string_view text;
    const char* error;  // empty: parses
    int64_t value;
  } cases[] = {
      {"0", "", 0},
      {"4294967295", "", 4294967295},
      {"-3", "", -3},
      {"9223372036854775807", "", INT64_MAX},
      {"9223372036854775808",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range", 0},
      {"", "strconv.ParseInt: parsing \"\": invalid syntax", 0},
      {"12a", "strconv.ParseInt: parsing \"12a\": invalid syntax", 0},
      {" 1", "strconv.ParseInt: parsing \" 1\": invalid syntax", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseInt64(c.text);
    if (*c.error == '\0') {
      EXPECT_EQ(parsed, c.value);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace skerry::collector
