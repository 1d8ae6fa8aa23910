#include "collector/ticker.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

TimePoint at(std::chrono::nanoseconds d) {
  return TimePoint(d);
}

TEST(nextFiring, keepsTheScheduleWithoutBursts) {
  struct Case {
    std::chrono::nanoseconds due, now, period, next;
  };
  const Case cases[] = {
      // A short cycle: the next firing is the next point of the schedule.
      {30s, 31s, 30s, 60s},
      // Taken exactly when due.
      {30s, 30s, 30s, 60s},
      // A 45 s cycle: the firing at 60 s was kept and is taken at 75 s; the
      // following one is 90 s, not a catch-up burst.
      {60s, 75s, 30s, 90s},
      // A cycle that missed several firings still keeps only one.
      {30s, 200s, 30s, 210s},
      // A period of a few nanoseconds: cycles run back to back.
      {30ns, 1s + 7ns, 30ns, 1s + 20ns},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextFiring(at(c.due), at(c.now), c.period), at(c.next))
        << c.due.count() << " " << c.now.count();
  }
}

}  // namespace
}  // namespace skerry::collector
