/*
 * Checks both directions of HTTP dates: parseHttpDate reads three forms into whole seconds and
 * gives no value for other text, while httpDate writes just one of them.
 */
#include "web/http/http_date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <utility>

#include "web/static/static_fixtures.hpp"

namespace skerry::web {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;
using std::chrono::system_clock;

// Two-digit years are split between centuries: 94 and 70 become 1994 and 1970, but 68 becomes
// 2068. The form without a zone takes a day padded with either a space or a zero.
TEST(httpDate, parsesTheThreeForms) {
  const sys_seconds rfc{std::chrono::sys_days{std::chrono::November / 6 / 1994} + 8h + 49min + 37s};
  const std::pair<std::string_view, sys_seconds> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", rfc},
      {"Sunday, 06-Nov-94 08:49:37 GMT", rfc},
      {"Sun Nov  6 08:49:37 1994", rfc},
      {"Sun Nov 06 08:49:37 1994", rfc},
      {"Thursday, 01-Jan-70 00:00:00 GMT", sys_seconds{}},
      {"Monday, 01-Jan-68 00:00:00 GMT",
       sys_seconds{std::chrono::sys_days{std::chrono::January / 1 / 2068}}},
      {"Tue, 29 Feb 2028 23:59:59 GMT",
       sys_seconds{std::chrono::sys_days{std::chrono::February / 29 / 2028} + 23h + 59min + 59s}},
  };
  for (const auto& [text, time] : cases) {
    const auto parsed = parseHttpDate(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, time) << text;
  }
}

// The match is strict. A trailing space or a lower-case month is enough to fail, 31 November has
// the right shape but does not exist, and the dashed form needs the weekday in full.
TEST(httpDate, rejectsOtherText) {
  for (const std::string_view text : {
           "",
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 06 Nov 1994 08:49:37 +0000",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 31 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:37 GMT ",
           "Sun, 06-Nov-94 08:49:37 GMT",
           "Sun Nov 6 08:49:37 94",
           "2023-11-14T22:13:20Z",
       })
    EXPECT_FALSE(parseHttpDate(text)) << text;
}

TEST(httpDate, formatsImfFixdateInWholeSeconds) {
  // The fraction is cut off, not rounded: 999 ms more still gives the same second.
  EXPECT_EQ(httpDate(fixtureTime + 999ms), fixtureDate);
  EXPECT_EQ(httpDate(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(parseHttpDate(httpDate(fixtureTime)), fixtureTime);
}

}  // namespace
}  // namespace skerry::web
