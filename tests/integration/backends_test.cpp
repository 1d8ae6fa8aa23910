/*
 * Runs the collector's two backend queries against real PostgreSQL clusters, one for each major
 * version under test, and checks the lists they put into a snapshot. A test opens sessions, brings
 * them into a known state (idle in a transaction or waiting for a lock), runs one query through a
 * SectionRunner and compares the entries with the process IDs of its sessions. Statements that
 * will block are sent without waiting for a result, and the test then waits until the server shows
 * the lock wait. Since clusters are shared, locks are released and pending results read before the
 * results are judged.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "collector/collector.hpp"
#include "integration/section_runner.hpp"
#include "model/server_data.hpp"
#include "support/cluster.hpp"

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;
using test::SectionRunner;

// Takes "0" or a text that ends in seconds with at most one decimal, with optional days, hours and
// minutes before it. "1d 2h 5s" and "0.3s" match; "3m" and "0.35s" do not.
bool isDuration(const std::string& text) {
  return std::regex_match(text, std::regex(R"(0|(\d+d )?(\d+h )?(\d+m )?\d+(\.\d)?s)"));
}

// Reads what a sent statement gave once it could go on.
void drain(test::Session& s) {
  while (PGresult* r = PQgetResult(s.native())) PQclear(r);
}

// One cluster per major, shared by the cases: each leaves no session behind.
class BackendsOnEveryMajor : public ::testing::TestWithParam<int> {
 protected:
  // Stops the clusters once the suite is over instead of leaving them to the destruction of
  // statics at exit.
  static void TearDownTestSuite() { clusters_.clear(); }

  const test::Cluster& cluster() {
    auto& c = clusters_[GetParam()];
    // Started on first use. The entry stays null when the start fails, so the next test tries
    // again. Failures throw because ASSERT macros work only in functions that return void.
    if (!c) {
      auto started = test::Cluster::start(GetParam());
      if (!started) throw std::runtime_error(started.error().message);
      c = std::make_unique<test::Cluster>(std::move(*started));
      // The row-lock test raises v in chain_t for good, as its two waiting updates go through
      // after the rollback. No test may rely on the values in it.
      const char* setup = R"sql(
        CREATE TABLE chain_t (id int PRIMARY KEY, v int);
        INSERT INTO chain_t VALUES (1, 0), (2, 0);
        -- Shadows the views and functions of the backend queries when put
        -- first on the search path.
        CREATE SCHEMA broken;
        CREATE VIEW broken.pg_stat_activity AS SELECT 1 AS pid;
        CREATE FUNCTION broken.now() RETURNS text LANGUAGE sql AS 'SELECT ''never''';
      )sql";
      if (auto st = c->exec(setup); !st) throw std::runtime_error(st.error().message);
    }
    return *c;
  }

  // Waits until `pid` waits for a lock and the server knows since when.
  void waitForLockWait(int64_t pid) {
    auto st = cluster().waitUntil(
        fmt::format("SELECT EXISTS (SELECT FROM pg_locks WHERE pid = {} AND NOT granted"
                    " AND waitstart IS NOT NULL)",
                    pid));
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(st) << st.error().message;
  }

 private:
  static inline std::map<int, std::unique_ptr<test::Cluster>> clusters_;
};

TEST_P(BackendsOnEveryMajor, listsBackendsIdleInTransaction) {
  SectionRunner runner(cluster().connStr());
  // Sessions of an earlier test may end on the server a little after the client closed them, and
  // one of those would spoil the check for an empty list.
  ASSERT_TRUE(cluster().waitUntil(
      "SELECT NOT EXISTS (SELECT FROM pg_stat_activity WHERE state = 'idle in transaction')"));
  auto none = runner.snapshot();
  ASSERT_TRUE(runner.run(&collector::fillIdlingInTxBEInfo, none));
  // A present but empty list means that the query ran and found nothing; an absent one means that
  // it failed.
  ASSERT_TRUE(none.IdlingInTxBEs.has_value());
  EXPECT_TRUE(none.IdlingInTxBEs->empty());

  // Listed by application name before process ID: the TCP one comes first.
  auto overSocket = test::mustOpen(cluster().connStr() + " application_name=b_socket");
  // Opened second but named to sort first, so a list in order of connecting would fail the checks
  // below.
  auto overTcp = test::mustOpen(cluster().tcpConnStr() + " application_name=a_tcp");
  const int64_t socketPid = pidOf(overSocket);
  const int64_t tcpPid = pidOf(overTcp);
  for (auto* s : {&overSocket, &overTcp}) {
    mustRun(*s, "BEGIN");
    // The list must show this latest statement, not the BEGIN that opened the transaction.
    mustRun(*s, "SELECT 42 AS answer");
  }
  // A session in an aborted transaction is not idle in a plain one.
  auto aborted = test::mustOpen(cluster().connStr() + " application_name=c_aborted");
  mustRun(aborted, "BEGIN");
  // The error leaves the session in the state "idle in transaction (aborted)", which the list of
  // two below must not include.
  EXPECT_FALSE(aborted.exec("SELECT 1/0"));
  // Lets the sessions age, since a Since of "0" is refused below.
  std::this_thread::sleep_for(300ms);

  auto d = runner.snapshot();
  ASSERT_TRUE(runner.run(&collector::fillIdlingInTxBEInfo, d));
  ASSERT_TRUE(d.IdlingInTxBEs.has_value());
  const auto& list = *d.IdlingInTxBEs;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].PID, tcpPid);
  EXPECT_EQ(list[0].Appname, "a_tcp");
  EXPECT_EQ(list[0].From, "127.0.0.1");
  EXPECT_EQ(list[1].PID, socketPid);
  EXPECT_EQ(list[1].Appname, "b_socket");
  // A Unix socket has no client address, so a fixed text stands in its place.
  EXPECT_EQ(list[1].From, "(unix)");
  for (const auto& be : list) {
    EXPECT_EQ(be.Datname, "postgres");
    EXPECT_EQ(be.Usename, "postgres");
    EXPECT_EQ(be.Query, "SELECT 42 AS answer");
    EXPECT_TRUE(isDuration(be.Since) && be.Since != "0") << be.Since;
  }
}

TEST_P(BackendsOnEveryMajor, groupsWaitersOfATableLock) {
  SectionRunner runner(cluster().connStr());
  auto holder = test::mustOpen(cluster().connStr() + " application_name=holder");
  auto first = test::mustOpen(cluster().connStr() + " application_name=first");
  auto second = test::mustOpen(cluster().tcpConnStr() + " application_name=second");
  const int64_t holderPid = pidOf(holder);
  const int64_t firstPid = pidOf(first);
  const int64_t secondPid = pidOf(second);

  auto none = runner.snapshot();
  ASSERT_TRUE(runner.run(&collector::fillBlockedBEInfo, none));
  ASSERT_TRUE(none.BlockedBEs.has_value());
  EXPECT_TRUE(none.BlockedBEs->empty());

  mustRun(holder, "BEGIN");
  mustRun(holder, "LOCK TABLE chain_t IN ACCESS EXCLUSIVE MODE");
  // The SELECT cannot finish while the table is locked, so it is only sent. Waiting after each
  // send also fixes the queue: first is in it before second asks.
  sendQuery(first, "SELECT count(*) FROM chain_t");
  waitForLockWait(firstPid);
  sendQuery(second, "SELECT sum(v) FROM chain_t");
  waitForLockWait(secondPid);

  auto d = runner.snapshot();
  ASSERT_TRUE(runner.run(&collector::fillBlockedBEInfo, d));
  // The snapshot is taken, so the lock can go. This has to come before drain(), which would
  // otherwise wait forever, and before the ASSERTs, which could leave the test with sessions still
  // blocked.
  mustRun(holder, "ROLLBACK");
  drain(first);
  drain(second);

  ASSERT_TRUE(d.BlockedBEs.has_value());
  const auto& list = *d.BlockedBEs;
  ASSERT_EQ(list.size(), 2u);
  // Each waiter waits behind the holder and behind the other waiter, both
  // lists in process ID order.
  struct Side {
    int64_t pid;
    const char* app;
    const char* query;
  };
  Side a{firstPid, "first", "SELECT count(*) FROM chain_t"};
  Side b{secondPid, "second", "SELECT sum(v) FROM chain_t"};
  // The list is in process ID order, which need not be the order of connecting. If first has 310
  // and second 305, the two change places and a is second.
  if (a.pid > b.pid) std::swap(a, b);
  const Side holderSide{holderPid, "holder", "LOCK TABLE chain_t IN ACCESS EXCLUSIVE MODE"};
  // Checks one waiter's entry; `other` is the second waiter, expected in its WaitingFor list
  // beside the holder.
  const auto check = [&](const model::blockedBEInfo* entry, const Side& waiter, const Side& other) {
    SCOPED_TRACE(waiter.app);
    EXPECT_EQ(entry->PID, waiter.pid);
    EXPECT_EQ(entry->Usename, "postgres");
    EXPECT_EQ(entry->Datname, "postgres");
    EXPECT_EQ(entry->Appname, waiter.app);
    EXPECT_EQ(entry->Query, waiter.query);
    EXPECT_EQ(entry->LockType, "relation");
    EXPECT_EQ(entry->LockMode, "AccessShareLock");
    EXPECT_EQ(entry->Relation, "public.chain_t");
    // Unlike in the idle test, "0" is accepted, as the wait may have only just begun.
    EXPECT_TRUE(isDuration(entry->Since)) << entry->Since;

    std::vector<std::pair<Side, const char*>> expected{{holderSide, "AccessExclusiveLock"},
                                                       {other, "AccessShareLock"}};
    // The holder can have any place among the process IDs, so the expected list is sorted the same
    // way as the real one.
    std::sort(expected.begin(), expected.end(),
              [](const auto& x, const auto& y) { return x.first.pid < y.first.pid; });
    // Guards the indexing below; a failure leaves only this lambda, and the other entry is still
    // checked.
    ASSERT_EQ(entry->WaitingFor.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const auto& got = entry->WaitingFor[i];
      EXPECT_EQ(got.PID, expected[i].first.pid);
      EXPECT_EQ(got.Usename, "postgres");
      EXPECT_EQ(got.Datname, "postgres");
      EXPECT_EQ(got.Appname, expected[i].first.app);
      EXPECT_EQ(got.Query, expected[i].first.query);
      EXPECT_EQ(got.LockMode, expected[i].second);
    }
  };
  check(&list[0], a, b);
  check(&list[1], b, a);
}

TEST_P(BackendsOnEveryMajor, followsARowLockChain) {
  SectionRunner runner(cluster().connStr());
  auto holder = test::mustOpen(cluster().connStr() + " application_name=holder");
  auto first = test::mustOpen(cluster().connStr() + " application_name=first");
  auto second = test::mustOpen(cluster().connStr() + " application_name=second");
  const int64_t holderPid = pidOf(holder);
  const int64_t firstPid = pidOf(first);
  const int64_t secondPid = pidOf(second);
  const std::string update = "UPDATE chain_t SET v = v + 1 WHERE id = 1";

  // The first updater waits for the holder's transaction while it holds the
  // row's tuple lock, which the second one then waits for.
  mustRun(holder, "BEGIN");
  mustRun(holder, update);
  sendQuery(first, update);
  // The second update may be sent only when the first is already waiting; otherwise the two could
  // swap roles and the checks on onXid and onTuple would fail.
  waitForLockWait(firstPid);
  sendQuery(second, update);
  waitForLockWait(secondPid);

  auto d = runner.snapshot();
  ASSERT_TRUE(runner.run(&collector::fillBlockedBEInfo, d));
  mustRun(holder, "ROLLBACK");
  drain(first);
  drain(second);

  ASSERT_TRUE(d.BlockedBEs.has_value());
  const auto& list = *d.BlockedBEs;
  ASSERT_EQ(list.size(), 2u);
  // The list is in process ID order while the roles follow the order of sending, so the lower ID
  // decides which entry is which.
  const bool firstIsLower = firstPid < secondPid;
  const auto& onXid = list[firstIsLower ? 0 : 1];
  const auto& onTuple = list[firstIsLower ? 1 : 0];

  EXPECT_EQ(onXid.PID, firstPid);
  // Waiting for a row's updater means asking for a share lock on its transaction ID, which that
  // transaction holds exclusively. Such a lock belongs to no table, hence the empty Relation.
  EXPECT_EQ(onXid.LockType, "transactionid");
  EXPECT_EQ(onXid.LockMode, "ShareLock");
  EXPECT_EQ(onXid.Relation, "");
  EXPECT_EQ(onXid.Query, update);
  ASSERT_EQ(onXid.WaitingFor.size(), 1u);
  EXPECT_EQ(onXid.WaitingFor[0].PID, holderPid);
  EXPECT_EQ(onXid.WaitingFor[0].Appname, "holder");
  EXPECT_EQ(onXid.WaitingFor[0].LockMode, "ExclusiveLock");

  EXPECT_EQ(onTuple.PID, secondPid);
  EXPECT_EQ(onTuple.LockType, "tuple");
  EXPECT_EQ(onTuple.LockMode, "ExclusiveLock");
  EXPECT_EQ(onTuple.Relation, "public.chain_t");
  // Only the direct blocker is listed: second waits for first, and the holder shows up one step
  // further, in the entry of first.
  ASSERT_EQ(onTuple.WaitingFor.size(), 1u);
  EXPECT_EQ(onTuple.WaitingFor[0].PID, firstPid);
  EXPECT_EQ(onTuple.WaitingFor[0].Query, update);
  EXPECT_EQ(onTuple.WaitingFor[0].LockMode, "ExclusiveLock");
}

TEST_P(BackendsOnEveryMajor, failedQueriesLeaveTheListsAbsent) {
  // pg_catalog is named explicitly after broken, because PostgreSQL searches it first when the
  // path leaves it out, and the shadowing view would never be found.
  SectionRunner broken(cluster().connStr() + " options='-c search_path=broken,pg_catalog'");
  auto d = broken.snapshot();

  const auto idle = broken.run(&collector::fillIdlingInTxBEInfo, d);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().message.starts_with("failed to query pg_stat_activity: "))
      << idle.error().message;
  // The shadowing view has only a pid column, so the server complains about datname; finding that
  // name shows that its text is passed on.
  EXPECT_NE(idle.error().message.find("datname"), std::string::npos) << idle.error().message;
  EXPECT_FALSE(d.IdlingInTxBEs.has_value());

  // The blocked list is read only while a backend waits for a lock.
  auto holder = test::mustOpen(cluster().connStr());
  auto waiter = test::mustOpen(cluster().connStr());
  const int64_t waiterPid = pidOf(waiter);
  mustRun(holder, "BEGIN");
  mustRun(holder, "LOCK TABLE chain_t IN ACCESS EXCLUSIVE MODE");
  sendQuery(waiter, "SELECT count(*) FROM chain_t");
  waitForLockWait(waiterPid);
  const auto blocked = broken.run(&collector::fillBlockedBEInfo, d);
  // Releases the waiter before the ASSERT that could end the test.
  mustRun(holder, "ROLLBACK");
  drain(waiter);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("failed to query pg_stat_activity/pg_locks: "))
      << blocked.error().message;
  EXPECT_FALSE(d.BlockedBEs.has_value());
}

INSTANTIATE_TEST_SUITE_P(Majors, BackendsOnEveryMajor, ::testing::ValuesIn(test::testMajors()));

}  // namespace
}  // namespace skerry::collector
