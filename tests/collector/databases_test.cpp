#include "collector/databases.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;

TEST(databases, statesAndModesMapToTheirSeries) {
  const struct {
    std::string_view text;
    std::optional<size_t> state;
    std::optional<size_t> mode;
  } cases[] = {
      {"active", 0, std::nullopt},
      {"idle in transaction (aborted)", 3, std::nullopt},
      {"disabled", 5, std::nullopt},
      {"Idle", std::nullopt, std::nullopt},
      {"starting", std::nullopt, std::nullopt},
      // As pg_locks writes them.
      {"AccessExclusiveLock", std::nullopt, 0},
      {"AccessShareLock", std::nullopt, 1},
      {"ShareUpdateExclusiveLock", std::nullopt, 7},
      {"SIReadLock", std::nullopt, 8},
      {"ShareLock ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backendStateIndex(c.text), c.state) << c.text;
    EXPECT_EQ(lockModeIndex(c.text), c.mode) << c.text;
  }
}

TEST(databases, findsADatabaseByOid) {
  std::vector<model::databaseStats> list(3);
  list[0].oid = 0;
  list[1].oid = 5;
  list[2].oid = 16384;
  EXPECT_EQ(findDatabase(list, 5), &list[1]);
  EXPECT_EQ(findDatabase(list, 0), &list[0]);
  EXPECT_EQ(findDatabase(list, 6), nullptr);
  EXPECT_EQ(findDatabase(list, 20000), nullptr);
}

// Cycles on the ticker's grid read the sizes at the first cycle at least
// a minute after the last reading, and plan each reading one cycle ahead.
TEST(SizeSchedule, readsOncePerIntervalAndPlansTheReadingAhead) {
  const struct {
    std::chrono::milliseconds refresh;
    std::chrono::milliseconds jitter;  // how much later than its slot each odd cycle runs
    int readsInTenMinutes;
  } cases[] = {
      {10s, 0ms, 10}, {10s, 300ms, 10}, {30s, 0ms, 10},
      {45s, 0ms, 7},                                    // every other cycle, 90 s apart
      {1s, 0ms, 10},  {2min, 0ms, 5},   {7s, 5ms, 10},  // every ninth cycle, 63 s apart
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refresh.count());
    SizeSchedule schedule;
    const auto start = SizeSchedule::Clock::time_point() + 1h;
    std::optional<SizeSchedule::Clock::time_point> last;
    bool planned = false;
    int reads = 0;
    for (int i = 0; c.refresh * i < 10min; ++i) {
      const auto now = start + c.refresh * i + (i % 2 == 1 ? c.jitter : 0ms);
      const bool due = schedule.due(now);
      // A planned reading is exactly one that is due; only the first is unplanned.
      EXPECT_EQ(due, planned || !last) << i;
      if (due) {
        if (last) {
          EXPECT_GE(now - *last, 1min - 1s) << i;
        }
        schedule.read(now);
        last = now;
        ++reads;
      }
      planned = schedule.plan(now, c.refresh);
    }
    EXPECT_EQ(reads, c.readsInTenMinutes);
  }
}

TEST(SizeSchedule, readsAgainAfterAGapWithoutCycles) {
  SizeSchedule schedule(1min);
  const auto t = SizeSchedule::Clock::time_point() + 1h;
  ASSERT_TRUE(schedule.due(t));
  schedule.read(t);
  EXPECT_FALSE(schedule.plan(t + 10s, 10s));
  EXPECT_FALSE(schedule.due(t + 20s));
  // No cycle planned it, yet a whole interval has passed.
  EXPECT_TRUE(schedule.due(t + 5min));
  schedule.setInterval(100ms);
  EXPECT_TRUE(schedule.due(t + 150ms));
}

}  // namespace
}  // namespace skerry::collector
