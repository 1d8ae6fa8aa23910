/*
 * Pins the exact texts and numbers the collector's formatters give for times, durations,
 * percentages, byte counts and transaction id distances, by walking tables of inputs and expected
 * results. Where a value has both a text and a numeric form, the two are tested on similar inputs,
 * because both must round or drop the same fraction. An unset optional must come out as an empty
 * text or an empty optional, so that it can't be mistaken for a zero.
 */
#include "collector/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Whole seconds are floored, not cut towards zero: 1 ms before the epoch belongs to 23:59:59 of
// the previous day, where cutting would give 00:00:00.
TEST(time2str, writesUtcAtWholeSeconds) {
  using std::chrono::system_clock;
  const auto day = std::chrono::sys_days{std::chrono::year{2024} / std::chrono::March / 5};
  const std::pair<std::optional<system_clock::time_point>, const char*> cases[] = {
      {std::nullopt, ""},
      // 09:08:09.999 at +02:00: the fraction is dropped, not rounded.
      {day + 7h + 8min + 9s + 999ms, "2024-03-05T07:08:09Z"},
      {day, "2024-03-05T00:00:00Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{} - 1ms, "1969-12-31T23:59:59Z"},
      {std::chrono::sys_days{std::chrono::year{2000} / std::chrono::December / 31} + 23h + 59min +
           59s,
       "2000-12-31T23:59:59Z"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(time2str(t), text);
}

// Zero is a real duration and prints 0, while -5 prints nothing. The largest input is more than
// 64-bit nanoseconds can hold, so the result stops at their limit: 9223372036.85 s is 106751 days
// and 85636.85 s, which is 23h 47m 16.9s.
TEST(usecToDuration, hidesNullAndNegative) {
  const std::pair<std::optional<int64_t>, const char*> cases[] = {
      {std::nullopt, ""},
      {-5, ""},
      {0, "0"},
      {1, "0"},
      {1500000, "1.5s"},
      {75000000, "1m 15s"},
      {std::numeric_limits<int64_t>::max(), "106751d 23h 47m 16.9s"},
  };
  for (const auto& [usec, text] : cases) EXPECT_EQ(usecToDuration(usec), text);
}

// Rounding comes before the split into units, so 59.96 s becomes 60.0 s and carries into "1m 0s"
// instead of showing 60s. Halves go up: 50 ms gives 0.1s, one nanosecond less gives 0. Zero units
// below the largest one shown are kept.
TEST(fmtDuration, roundsToTenthsOfSeconds) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0"},
      {40ms, "0"},
      {49999999ns, "0"},
      {50ms, "0.1s"},
      {1250ms, "1.3s"},
      {59s, "59s"},
      {59960ms, "1m 0s"},
      {60s, "1m 0s"},
      {90s, "1m 30s"},
      {61050ms, "1m 1.1s"},
      {1h, "1h 0m 0s"},
      {1h + 40ms, "1h 0m 0s"},
      {1h + 5s, "1h 0m 5s"},
      {25h, "1d 1h 0m 0s"},
      {48h, "2d 0h 0m 0s"},
      {24h + 2h + 3min, "1d 2h 3m 0s"},
      {24h + 59s, "1d 0h 0m 59s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(fmtDuration(d), text) << d.count();
}

// The numbers read the way the texts do: rounded to tenths, then summed unit by unit.
TEST(durationSeconds, isWhatTheTextShows) {
  // The sums are spelled out by unit because EXPECT_EQ compares doubles exactly: 151.449 s is 2
  // min and 31.4 s, and must equal 120 + 31.4 to the last bit.
  const std::pair<nanoseconds, double> cases[] = {
      {0ns, 0},
      {40ms, 0},
      {50ms, 0.1},
      {1250ms, 1.3},
      {59960ms, 60},
      {61050ms, 60 + 1.1},
      {151'449ms, 120 + 31.4},
      {1h + 40ms, 3600},
      {24h + 2h + 3min + 4500ms, 86400 + 7200 + 180 + 4.5},
  };
  for (const auto& [d, seconds] : cases) EXPECT_EQ(durationSeconds(d), seconds) << d.count();

  const std::pair<std::optional<int64_t>, std::optional<double>> usec[] = {
      {std::nullopt, std::nullopt},
      {-5, std::nullopt},
      {0, 0.0},
      {1, 0.0},
      {1500000, 1.5},
      {std::numeric_limits<int64_t>::max(), 106751 * 86400.0 + 23 * 3600 + 47 * 60 + 16.9},
  };
  for (const auto& [u, seconds] : usec) EXPECT_EQ(usecToSeconds(u), seconds);
}

TEST(unixSeconds, isWhatTheTimeTextShows) {
  using std::chrono::system_clock;
  const auto day = std::chrono::sys_days{std::chrono::year{2024} / std::chrono::February / 29};
  const std::pair<std::optional<system_clock::time_point>, std::optional<double>> cases[] = {
      {std::nullopt, std::nullopt},
      {system_clock::time_point{}, 0.0},
      // The fraction that the text drops is dropped here too.
      {day + 3h + 12min + 44s + 250ms, 1709176364.0},
      {system_clock::time_point{} - 1ms, -1.0},
  };
  for (const auto& [t, seconds] : cases) EXPECT_EQ(unixSeconds(t), seconds) << time2str(t);
}

// A zero part gives 0 even when the whole is zero or negative. Otherwise a negative number, a zero
// whole or a part above its whole gives "?". Rounding can reach 100 early: 9999 of 10000 is 99.99,
// shown as 100.
TEST(fmtPct, givesAtMostOneDecimal) {
  const std::tuple<int64_t, int64_t, const char*> cases[] = {
      {0, 0, "0"},          {0, -3, "0"},     {5, 0, "?"},      {3, 2, "?"},
      {-1, 5, "?"},         {1, -5, "?"},     {1, 1, "100"},    {1, 2, "50"},
      {1, 3, "33.3"},       {2, 3, "66.7"},   {1, 8, "12.5"},   {999, 1000, "99.9"},
      {9999, 10000, "100"}, {1, 100000, "0"}, {1, 2000, "0.1"}, {1, 1999, "0.1"},
  };
  for (const auto& [part, whole, text] : cases) {
    EXPECT_EQ(fmtPct(part, whole), text) << part << "/" << whole;
  }
}

// The unit is chosen before rounding, so 1048575, one byte short of 1 MiB, shows as 1024 KiB.
// Plain bytes are cut instead of rounded, and TiB takes whatever is larger.
TEST(fmtBytesFloat, stepsBy1024) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {1, "1 bytes"},
      {1023, "1023 bytes"},
      {1023.9, "1023 bytes"},
      {-2048, "-2048 bytes"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024 KiB"},
      {1048576, "1 MiB"},
      {1000.0 * 8192, "7.8 MiB"},
      {5.0 * (1LL << 30), "5 GiB"},
      {3.0 * (1LL << 40), "3 TiB"},
      {static_cast<double>(1LL << 50), "1024 TiB"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(fmtBytesFloat(x), text) << x;
}

// As a double the largest int64_t becomes 2^63, and 2^63 / 2^40 is 8388608.
TEST(fmtBytes, convertsToDouble) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},
      {-1, "-1 bytes"},
      {8192, "8 KiB"},
      {1000 * 8192, "7.8 MiB"},
      {std::numeric_limits<int64_t>::max(), "8388608 TiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(fmtBytes(n), text) << n;
}

// PostgreSQL reserves ids 0 to 2, so 3 follows 4294967295 and a range across the wrap leaves them
// out: 4294967295 to 3 is 4 steps modulo 2^32, less 3, so 1. Equal ids, ids below 3 and ids beyond
// 32 bits give -1.
TEST(xidRange, measuresOnTheCircularIdSpace) {
  const std::tuple<int64_t, int64_t, int64_t> cases[] = {
      {100, 250, 150}, {4294967295, 3, 1}, {4, 3, 4294967292}, {3, 4294967295, 4294967292},
      {250, 250, -1},  {2, 100, -1},       {100, 2, -1},       {100, 4294967296, -1},
      {-1, 100, -1},
  };
  for (const auto& [oldest, next, range] : cases) {
    EXPECT_EQ(xidRange(oldest, next), range) << oldest << ", " << next;
  }
}

}  // namespace
}  // namespace skerry::collector
