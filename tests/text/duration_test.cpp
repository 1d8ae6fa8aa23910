/*
 * Pins the text form of durations in both directions. One table fixes what durationText prints;
 * two more fix what parseDuration accepts and the exact message for what it refuses. The last test
 * chains both functions and expects the same nanosecond count back.
 */
#include "text/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace skerry::text {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// From one minute up, smaller units stay even when zero: 5min gives "5m0s". The minimum count has
// no positive counterpart in int64_t, so its digits end in 808 where the maximum's end in 807.
TEST(durationText, matchesTheCompactForm) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {45s, "45s"},
      {90s, "1m30s"},
      {5min, "5m0s"},
      {12h, "12h0m0s"},
      {12h + 1s, "12h0m1s"},
      {-1s, "-1s"},
      {nanoseconds{30}, "30ns"},
      {nanoseconds{std::numeric_limits<int64_t>::min()}, "-2562047h47m16.854775808s"},
      {nanoseconds{std::numeric_limits<int64_t>::max()}, "2562047h47m16.854775807s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(durationText(d), text) << d.count();
}

// A bare "0" needs no unit. The micro sign (C2 B5) and the Greek letter mu (CE BC) both read as
// "us".
TEST(parseDuration, readsTheDurationSyntax) {
  const std::pair<const char*, nanoseconds> cases[] = {
      {"0", 0ns},
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"250ms", 250ms},
      {"-1s", -1s},
      {"+5s", 5s},
      {"1us", 1us},
      {"1\xc2\xb5s", 1us},
      {"1\xce\xbcs", 1us},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"2562047h47m16.854775807s", nanoseconds{std::numeric_limits<int64_t>::max()}},
      {"-2562047h47m16.854775808s", nanoseconds{std::numeric_limits<int64_t>::min()}},
  };
  for (const auto& [text, d] : cases) {
    const auto got = parseDuration(text);
    // The streamed text is evaluated only on failure, so error() is not called on a result that
    // holds a value.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message;
    EXPECT_EQ(*got, d) << text;
  }
}

// The magnitude ending in 808 fits only with a minus sign; without one it overflows by a
// nanosecond and is refused.
TEST(parseDuration, rejectsBadText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"30", "time: missing unit in duration \"30\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
  };
  for (const auto& [text, message] : cases) {
    const auto got = parseDuration(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message, message);
  }
}

// 1001 ns prints with the non-ASCII microsecond unit, so the parser must accept what the printer
// emits.
TEST(durationText, readsBackThroughTheParser) {
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{123456789},
                    int64_t{86400000000001}, int64_t{-7200000000000}}) {
    const auto back = parseDuration(durationText(nanoseconds{n}));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace skerry::text
