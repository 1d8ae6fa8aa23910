/*
 * Covers the store that keeps a separate series under each string ID: which IDs it takes, and how
 * points are read back, refused and expired per ID. Each test builds its own Store, so nothing
 * carries over between them. A refused call is judged by its error's message or kind, a successful
 * query by its growth, where -1.0 means that the series exists but has no point in the window.
 */
#include "ts/store.hpp"

#include <gtest/gtest.h>

#include <string>

namespace skerry::ts {
namespace {

Clock::time_point at(std::int64_t secs) {
  return Clock::time_point(std::chrono::seconds(secs));
}

TEST(Store, acceptsOnlySeriesIDsOfThePattern) {
  // The length limit lies between 65 and 66 characters: "a" plus 64 more passes, plus 65 fails.
  // The NUL case needs its explicit length of 3, since the plain literal would end at the NUL and
  // become the valid ID "a".
  const std::pair<std::string, bool> cases[] = {
      {"wal_archived_count", true},
      {"a.b-c", true},
      {"_", true},
      {"Z9", true},
      {"a" + std::string(64, '-'), true},
      {"a" + std::string(65, 'b'), false},
      {"", false},
      {"1abc", false},
      {"-a", false},
      {".a", false},
      {"a b", false},
      {"a\n", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [id, valid] : cases) {
    EXPECT_EQ(validSeriesID(id), valid) << id;
    Store store;
    const auto added = store.Add(id, at(1000), 1.0);
    const auto growth = store.QueryGrowth(id, at(0), at(2000));
    if (valid) {
      EXPECT_TRUE(added) << id;
      // A single point has nothing to grow from, which gives 0.0 and not -1.0.
      EXPECT_EQ(growth, 0.0) << id;
    } else {
      ASSERT_FALSE(added) << id;
      EXPECT_EQ(added.error().message, "bad series ID");
      ASSERT_FALSE(growth) << id;
      EXPECT_EQ(growth.error().message, "bad series ID");
    }
  }
}

TEST(Store, namesASeriesNeverAdded) {
  Store store;
  ASSERT_TRUE(store.Add("checkpoints_timed", at(1000), 1.0));
  const auto growth = store.QueryGrowth("checkpoints_req", at(0), at(2000));
  ASSERT_FALSE(growth);
  EXPECT_EQ(growth.error().message, "no such series \"checkpoints_req\"");
  // The collector tells this apart: a counter not read yet is not a failure of the store.
  EXPECT_TRUE(growth.error().is(ErrorKind::noSuchSeries));
}

TEST(Store, keepsEachSeriesApart) {
  Store store;
  const auto now = at(1'700'000'000);
  ASSERT_TRUE(store.Add("wal_archived_count", now - std::chrono::seconds(300), 100));
  ASSERT_TRUE(store.Add("checkpoints_timed", now - std::chrono::seconds(300), 7));
  ASSERT_TRUE(store.Add("wal_archived_count", now, 160));
  ASSERT_TRUE(store.Add("checkpoints_timed", now, 7));
  EXPECT_EQ(store.QueryGrowth("wal_archived_count", now - std::chrono::seconds(300), now), 60.0);
  EXPECT_EQ(store.QueryGrowth("checkpoints_timed", now - std::chrono::seconds(300), now), 0.0);

  ASSERT_TRUE(store.Add("wal_archived_count", now + std::chrono::seconds(30), 170));
  const auto back = store.Add("wal_archived_count", now + std::chrono::seconds(20), 170);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().is(ErrorKind::outOfSequence));
}

TEST(Store, expiresEverySeriesButKeepsThem) {
  Store store;
  for (const char* id : {"a", "b"}) ASSERT_TRUE(store.Add(id, at(1000), 1.0));
  // The cutoff is 300 s back, at 1001, so the points at 1000 are just too old.
  store.Expire(at(1000 + 301));
  for (const char* id : {"a", "b"}) {
    // -1.0 rather than a noSuchSeries error shows that the emptied series are still known.
    EXPECT_EQ(store.QueryGrowth(id, at(0), at(5000)), -1.0) << id;
  }
}

}  // namespace
}  // namespace skerry::ts
