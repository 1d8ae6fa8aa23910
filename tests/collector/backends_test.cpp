/*
 * Checks how rows of waiting and blocking backends are folded into a list. The helpers build one
 * row per pair and reduce an entry to the PIDs it waits for, so that each test can state its input
 * and expected grouping as plain numbers.
 */
#include "collector/backends.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace skerry::collector {
namespace {

// The query texts contain the PID, so a test can tell which side of which row a field was copied
// from. The two sides also differ in lock mode.
model::combinedRow pair(int64_t waiting, int64_t other, std::string lockMode = "ShareLock") {
  model::combinedRow r;
  r.blocked.PID = waiting;
  r.blocked.Query = "query of " + std::to_string(waiting);
  r.blocked.LockType = "transactionid";
  r.blocked.LockMode = std::move(lockMode);
  r.blocked.Since = "1.5s";
  r.blocking.PID = other;
  r.blocking.Query = "query of " + std::to_string(other);
  r.blocking.LockMode = "ExclusiveLock";
  return r;
}

std::vector<int64_t> waitingPids(const model::blockedBEInfo& be) {
  std::vector<int64_t> pids;
  for (const auto& b : be.WaitingFor) pids.push_back(b.PID);
  return pids;
}

TEST(groupBlocked, noRowsGiveNoEntries) {
  EXPECT_TRUE(groupBlocked({}).empty());
}

TEST(groupBlocked, oneEntryPerRunOfWaitingPid) {
  // 200 waits behind 100 and 300, 300 behind 100 and 200.
  const auto list = groupBlocked({pair(200, 100), pair(200, 300), pair(300, 100), pair(300, 200)});
  // Four rows form two runs, 200 twice and then 300 twice, and the blockers keep their row order
  // within each.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].PID, 200);
  EXPECT_EQ(waitingPids(list[0]), (std::vector<int64_t>{100, 300}));
  EXPECT_EQ(list[1].PID, 300);
  EXPECT_EQ(waitingPids(list[1]), (std::vector<int64_t>{100, 200}));
  EXPECT_EQ(list[1].Query, "query of 300");
  EXPECT_EQ(list[1].WaitingFor[1].Query, "query of 200");
  EXPECT_EQ(list[1].WaitingFor[1].LockMode, "ExclusiveLock");
}

TEST(groupBlocked, entryCopiesFirstRowOfItsRun) {
  // The same backend matched through two lock entries is listed twice.
  const auto list = groupBlocked({pair(7, 3, "ShareLock"), pair(7, 3, "ExclusiveLock")});
  ASSERT_EQ(list.size(), 1u);
  // The second row's ExclusiveLock does not replace the first row's mode.
  EXPECT_EQ(list[0].LockMode, "ShareLock");
  EXPECT_EQ(list[0].Since, "1.5s");
  EXPECT_EQ(waitingPids(list[0]), (std::vector<int64_t>{3, 3}));
}

TEST(groupBlocked, startsAnewWheneverThePidChanges) {
  // Grouping follows the row order and does not sort.
  const auto list = groupBlocked({pair(5, 1), pair(9, 1), pair(5, 2)});
  // The rows for 5 are separated by 9, so they stay two entries.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].PID, 5);
  EXPECT_EQ(list[1].PID, 9);
  EXPECT_EQ(list[2].PID, 5);
  EXPECT_EQ(waitingPids(list[2]), (std::vector<int64_t>{2}));
}

}  // namespace
}  // namespace skerry::collector
