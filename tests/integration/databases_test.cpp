#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "collector/collector.hpp"
#include "integration/section_runner.hpp"
#include "model/server_data.hpp"
#include "support/cluster.hpp"

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;
using test::SectionRunner;

const model::databaseStats* byName(const model::serverData& d, std::string_view name) {
  if (!d.Databases) return nullptr;
  for (const auto& s : d.Databases->list) {
    if (s.isDatabase() && s.datname == name) return &s;
  }
  return nullptr;
}

size_t modeIndex(std::string_view mode) {
  return static_cast<size_t>(std::ranges::find(model::lockModes, mode) - model::lockModes.begin());
}

size_t stateIndex(std::string_view state) {
  return static_cast<size_t>(std::ranges::find(model::backendStates, state) -
                             model::backendStates.begin());
}

int64_t number(const test::Cluster& c, std::string_view sql) {
  const auto v = c.value(sql);
  if (!v) throw std::runtime_error(v.error().message);
  return std::stoll(*v);
}

// One cluster per major with a database "other" beside the default ones
// and one that allows no connections.
class DatabasesOnEveryMajor : public ::testing::TestWithParam<int> {
 protected:
  static void TearDownTestSuite() { clusters_.clear(); }

  const test::Cluster& cluster() {
    auto& c = clusters_[GetParam()];
    if (!c) {
      c = std::make_unique<test::Cluster>(test::mustStart(GetParam()));
      for (const char* sql : {"CREATE DATABASE other", "CREATE DATABASE closed",
                              "ALTER DATABASE closed ALLOW_CONNECTIONS false"}) {
        if (auto st = c->exec(sql); !st) throw std::runtime_error(st.error().message);
      }
      auto other = test::mustOpen(c->connStr("other"));
      test::mustRun(other, "CREATE TABLE t (id int)");
    }
    return *c;
  }

 private:
  static inline std::map<int, std::unique_ptr<test::Cluster>> clusters_;
};

TEST_P(DatabasesOnEveryMajor, countsWhatEachDatabaseDoes) {
  SectionRunner runner(cluster().connStr());
  runner.get().setDatabaseSizeInterval(0s);
  auto before = runner.snapshot();
  ASSERT_TRUE(runner.run(&collector::fillBackendInfo, before));
  ASSERT_TRUE(runner.run(&collector::fillDatabases, before));
  ASSERT_TRUE(byName(before, "other"));
  const int64_t rollbacks = byName(before, "other")->xactRollback;

  {
    // Its statistics reach the server's when the session ends.
    auto s = test::mustOpen(cluster().connStr("other"));
    test::mustRun(s, "BEGIN");
    test::mustRun(s, "INSERT INTO t VALUES (1)");
    test::mustRun(s, "ROLLBACK");
  }
  ASSERT_TRUE(cluster().waitUntil("SELECT xact_rollback > " + std::to_string(rollbacks) +
                                  " FROM pg_stat_database WHERE datname = 'other'"));
  // Idle in a transaction that holds a lock no other backend takes.
  auto holder = test::mustOpen(cluster().connStr("other"));
  test::mustRun(holder, "BEGIN");
  test::mustRun(holder, "LOCK TABLE t IN SHARE ROW EXCLUSIVE MODE");
  std::this_thread::sleep_for(50ms);

  auto d = runner.snapshot();
  ASSERT_TRUE(runner.run(&collector::fillBackendInfo, d));
  ASSERT_TRUE(runner.run(&collector::fillDatabases, d));
  test::mustRun(holder, "ROLLBACK");
  ASSERT_TRUE(d.Databases && d.Databases->backendsRead && d.Databases->locksRead);

  const auto* other = byName(d, "other");
  ASSERT_TRUE(other);
  EXPECT_GE(other->xactRollback, rollbacks + 1);
  EXPECT_EQ(other->locks[modeIndex("sharerowexclusivelock")], 1);
  EXPECT_EQ(other->backends[stateIndex("idle in transaction")], 1);
  EXPECT_GT(other->longestTransaction[stateIndex("idle in transaction")], 0);
  EXPECT_LT(other->longestTransaction[stateIndex("idle in transaction")], 60);
  EXPECT_TRUE(other->sessions.has_value());
  ASSERT_TRUE(other->recovery.has_value());
  EXPECT_EQ(other->recovery->activeLogicalslot.has_value(), GetParam() >= 16);
  // Our own backend, in the database it connected to.
  const auto* postgres = byName(d, "postgres");
  ASSERT_TRUE(postgres);
  EXPECT_GE(postgres->backends[stateIndex("active")], 1);
  EXPECT_EQ(postgres->locks[modeIndex("sharerowexclusivelock")], 0);

  // The shared row comes first, with no database of its own.
  ASSERT_FALSE(d.Databases->list.empty());
  const auto& shared = d.Databases->list.front();
  EXPECT_EQ(shared.datid, "0");
  EXPECT_EQ(shared.datname, "");
  EXPECT_FALSE(shared.recovery.has_value());
  EXPECT_FALSE(shared.frozenXidAge.has_value());

  // Wraparound ages for the databases that allow connections, as the server
  // gives them; this test's own transactions move them by a few at most.
  for (const char* name : {"postgres", "other", "template1"}) {
    SCOPED_TRACE(name);
    const auto* db = byName(d, name);
    ASSERT_TRUE(db && db->frozenXidAge && db->minMxidAge);
    const std::string where = std::string(" FROM pg_database WHERE datname = '") + name + "'";
    EXPECT_LE(std::abs(number(cluster(), "SELECT age(datfrozenxid)" + where) - *db->frozenXidAge),
              5);
    EXPECT_EQ(*db->minMxidAge, number(cluster(), "SELECT mxid_age(datminmxid)" + where));
  }
  for (const char* name : {"template0", "closed"}) {
    const auto* db = byName(d, name);
    ASSERT_TRUE(db) << name;
    EXPECT_FALSE(db->frozenXidAge.has_value()) << name;
    EXPECT_TRUE(db->sizeBytes.has_value()) << name;
  }

  // The totals cover every row; the sizes are those of this cycle's reading.
  ASSERT_TRUE(d.DatabaseTotals);
  int64_t commits = 0;
  int64_t bytes = 0;
  for (const auto& s : d.Databases->list) {
    commits += s.xactCommit;
    bytes += s.sizeBytes.value_or(0);
  }
  EXPECT_EQ(d.DatabaseTotals->commits, commits);
  EXPECT_EQ(d.DatabaseTotals->sizeBytes, bytes);
  EXPECT_NEAR(static_cast<double>(*postgres->sizeBytes),
              static_cast<double>(number(cluster(), "SELECT pg_database_size('postgres')")),
              1 << 20);
}

INSTANTIATE_TEST_SUITE_P(majors, DatabasesOnEveryMajor, ::testing::ValuesIn(test::testMajors()),
                         [](const auto& param) { return "pg" + std::to_string(param.param); });

class DatabaseSizes : public ::testing::TestWithParam<std::string_view> {};

// The sizes are read once, served unchanged until the interval has passed,
// and then read again, in whole cycles that send them ahead with the rest.
TEST_P(DatabaseSizes, areReadOncePerIntervalAndServedBetween) {
  auto cluster = test::mustStart(test::testMajors().back());
  ASSERT_TRUE(cluster.exec("CREATE TABLE grows (v text)"));
  SectionRunner runner(cluster.connStr() + " options='-c log_statement=all'", 10s, GetParam());
  runner.get().setDatabaseSizeInterval(1h);
  // How often the server was sent the statement, whether or not it was read.
  const auto sent = [&] {
    const std::string log = cluster.log();
    size_t n = 0;
    for (size_t at = log.find("pg_database_size(oid)"); at != std::string::npos;
         at = log.find("pg_database_size(oid)", at + 1)) {
      ++n;
    }
    return n;
  };
  const auto sizeOf = [](const model::serverData& d) {
    const auto* db = byName(d, "postgres");
    return db ? db->sizeBytes : std::nullopt;
  };
  const auto first = runner.collect();
  ASSERT_TRUE(sizeOf(*first));
  ASSERT_TRUE(first->DatabaseTotals && first->DatabaseTotals->sizeBytes);

  ASSERT_TRUE(
      cluster.exec("INSERT INTO grows SELECT repeat('x', 100) FROM generate_series(1, 20000)"));
  const int64_t grown = number(cluster, "SELECT pg_database_size('postgres')");
  ASSERT_GT(grown, *sizeOf(*first));
  for (int i = 0; i < 2; ++i) {
    const auto later = runner.collect();
    EXPECT_FALSE(later->FailedSections.contains(model::Section::databases));
    EXPECT_EQ(sizeOf(*later), sizeOf(*first));
    // Not the locks of our own batch, whose one transaction holds those of
    // every statement before.
    EXPECT_LT(byName(*later, "postgres")->locks[modeIndex("accesssharelock")], 5);
    ASSERT_TRUE(later->DatabaseTotals);
    EXPECT_FALSE(later->DatabaseTotals->sizeBytes.has_value());
  }

  EXPECT_EQ(sent(), 1u);

  // Due in every cycle from now on, so each plans the next one's reading.
  runner.get().setDatabaseSizeInterval(0s);
  for (int i = 0; i < 3; ++i) {
    const auto again = runner.collect();
    EXPECT_FALSE(again->FailedSections.contains(model::Section::databases));
    EXPECT_EQ(sizeOf(*again), grown);
    ASSERT_TRUE(again->DatabaseTotals);
    EXPECT_TRUE(again->DatabaseTotals->sizeBytes.has_value());
  }
  EXPECT_EQ(sent(), 4u);
}

INSTANTIATE_TEST_SUITE_P(modes, DatabaseSizes,
                         ::testing::Values(shell::querySimple, shell::queryPrepared),
                         [](const auto& param) { return std::string(param.param); });

// A role that may not read everything: the databases it may not connect to
// have no size, and a statement that fails costs only what it reads.
TEST(Databases, keepWhatCouldBeReadForARoleOfFewRights) {
  auto cluster = test::mustStart(test::testMajors().back());
  for (const char* sql :
       {"CREATE DATABASE secret", "REVOKE CONNECT ON DATABASE secret FROM PUBLIC",
        "CREATE ROLE watcher LOGIN", "CREATE SCHEMA broken",
        "CREATE VIEW broken.pg_stat_activity AS SELECT 1 AS pid",
        "CREATE VIEW broken.pg_locks AS SELECT 1 AS pid", "GRANT USAGE ON SCHEMA broken TO watcher",
        "GRANT SELECT ON ALL TABLES IN SCHEMA broken TO watcher"}) {
    ASSERT_TRUE(cluster.exec(sql)) << sql;
  }
  {
    SectionRunner runner(cluster.connStr() + " user=watcher");
    auto d = runner.snapshot();
    ASSERT_TRUE(runner.run(&collector::fillDatabases, d));
    ASSERT_TRUE(byName(d, "secret") && byName(d, "postgres"));
    EXPECT_FALSE(byName(d, "secret")->sizeBytes.has_value());
    EXPECT_TRUE(byName(d, "postgres")->sizeBytes.has_value());
  }

  SectionRunner runner(cluster.connStr() + " user=watcher options=-csearch_path=broken,pg_catalog");
  auto d = runner.snapshot();
  EXPECT_FALSE(runner.run(&collector::fillBackendInfo, d));
  const auto st = runner.run(&collector::fillDatabases, d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("failed to query pg_locks: ")) << st.error().message;
  ASSERT_TRUE(d.Databases && byName(d, "postgres"));
  EXPECT_FALSE(d.Databases->backendsRead);
  EXPECT_FALSE(d.Databases->locksRead);
  EXPECT_TRUE(d.DatabaseTotals.has_value());
}

}  // namespace
}  // namespace skerry::collector
