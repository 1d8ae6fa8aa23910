/*
 * Fills six lists of a collected snapshot, then empties them again, with whole cycles collected
 * before, during and after. A holder with an open transaction and a table lock, a waiter blocked
 * on that lock and a COPY left without data give the session lists; a slot and a subscription give
 * the replication lists. The open and close helpers run in pairs, since both query modes share the
 * cluster and the sessions, while the runner is new for each mode.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "collector/collector.hpp"
#include "integration/section_runner.hpp"
#include "model/section.hpp"
#include "model/server_data.hpp"
#include "shell/config.hpp"
#include "support/cluster.hpp"

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;
using test::SectionRunner;

// libpq takes no new command until PQgetResult has returned null, so without this the waiter and
// the copier could not be used again in the second mode.
void drain(test::Session& s) {
  while (PGresult* r = PQgetResult(s.native())) PQclear(r);
}

// The index is cast to a Section, so sectionNames has to keep the order of the enumerators for the
// right name to be shown.
void expectNoneFailed(const model::serverData& d) {
  for (size_t i = 0; i < model::sectionNames.size(); ++i) {
    EXPECT_FALSE(d.FailedSections.contains(static_cast<model::Section>(i)))
        << model::sectionNames[i];
  }
}

class ListsOnEveryMajor : public ::testing::TestWithParam<int> {};

// The lists of a cycle whose statements run only after an earlier statement
// saw something to list: whole cycles in both modes, the first with every
// statement on its own, the later ones from the batch or pipeline sent ahead,
// while each list has an entry and again once none has.
TEST_P(ListsOnEveryMajor, followWhatThereIsWhileItComesAndGoes) {
  const int major = GetParam();
  auto cluster = test::mustStart(major);
  const std::string conn = cluster.connStr();
  ASSERT_TRUE(cluster.exec("CREATE TABLE held_t (id int); CREATE TABLE copy_t (id int)"));

  auto holder = test::mustOpen(conn + " application_name=holder");
  auto waiter = test::mustOpen(conn + " application_name=waiter");
  auto copier = test::mustOpen(conn + " application_name=copier");
  const int64_t holderPid = test::pidOf(holder);
  const int64_t waiterPid = test::pidOf(waiter);
  const int64_t copierPid = test::pidOf(copier);

  const auto open = [&] {
    test::mustRun(holder, "BEGIN");
    test::mustRun(holder, "LOCK TABLE held_t IN ACCESS EXCLUSIVE MODE");
    // Sent without waiting for the result: the lock is held by a session of this same thread, so a
    // blocking call would not return.
    test::sendQuery(waiter, "SELECT count(*) FROM held_t");
    PGresult* copyIn = PQexec(copier.native(), "COPY copy_t FROM STDIN");
    ASSERT_EQ(PQresultStatus(copyIn), PGRES_COPY_IN) << PQerrorMessage(copier.native());
    PQclear(copyIn);
    ASSERT_TRUE(cluster.exec("SELECT pg_create_physical_replication_slot('held')"));
    // With slot_name = NONE there is no remote slot to remove, so close can drop the subscription
    // without reaching a publisher.
    ASSERT_TRUE(
        cluster.exec("CREATE SUBSCRIPTION held_sub CONNECTION 'dbname=none'"
                     " PUBLICATION none WITH (connect = false, slot_name = NONE)"));
    // Both the waiter and the copier past the least limit of a long query.
    ASSERT_TRUE(cluster.waitUntil(
        fmt::format("SELECT now() - query_start > interval '1.5 seconds' FROM pg_stat_activity"
                    " WHERE pid = {} AND wait_event_type = 'Lock'",
                    waiterPid)));
  };
  const auto close = [&] {
    // The rollback has to come first: the waiter's count cannot finish while the lock is held, and
    // drain would block on it.
    test::mustRun(holder, "ROLLBACK");
    drain(waiter);
    ASSERT_EQ(PQputCopyEnd(copier.native(), nullptr), 1);
    drain(copier);
    ASSERT_TRUE(cluster.exec("SELECT pg_drop_replication_slot('held')"));
    ASSERT_TRUE(cluster.exec("DROP SUBSCRIPTION held_sub"));
  };

  const auto expectListed = [&](const model::serverData& d) {
    ASSERT_TRUE(d.IdlingInTxBEs && d.BlockedBEs && d.LongQueries && d.Progress && d.WSRS &&
                d.Subscribers);
    ASSERT_EQ(d.IdlingInTxBEs->size(), 1u);
    EXPECT_EQ(d.IdlingInTxBEs->front().PID, holderPid);
    ASSERT_EQ(d.BlockedBEs->size(), 1u);
    EXPECT_EQ(d.BlockedBEs->front().PID, waiterPid);
    // Sorted, so that the check does not depend on the order of the list: PIDs 210 and 205 are
    // compared as {205, 210}.
    std::vector<int64_t> longRunning;
    for (const auto& q : *d.LongQueries) longRunning.push_back(q.PID);
    std::ranges::sort(longRunning);
    EXPECT_EQ(longRunning, (std::vector<int64_t>{std::min(waiterPid, copierPid),
                                                 std::max(waiterPid, copierPid)}));
    ASSERT_EQ(d.Progress->size(), 1u);
    EXPECT_EQ(d.Progress->front().Kind, model::ProgressKind::copy);
    ASSERT_EQ(d.WSRS->size(), 1u);
    ASSERT_TRUE(d.WSRS->front().RS);
    EXPECT_EQ(d.WSRS->front().RS->Name, "held");
    // Version 14 has no subscription statistics to list.
    EXPECT_EQ(d.Subscribers->size(), major >= 15 ? 1u : 0u);
  };
  const auto expectEmpty = [](const model::serverData& d) {
    ASSERT_TRUE(d.IdlingInTxBEs && d.BlockedBEs && d.LongQueries && d.Progress && d.WSRS &&
                d.Subscribers);
    EXPECT_TRUE(d.IdlingInTxBEs->empty());
    EXPECT_TRUE(d.BlockedBEs->empty());
    EXPECT_TRUE(d.LongQueries->empty());
    EXPECT_TRUE(d.Progress->empty());
    EXPECT_TRUE(d.WSRS->empty());
    EXPECT_TRUE(d.Subscribers->empty());
  };

  for (const auto mode : {shell::querySimple, shell::queryPrepared}) {
    SCOPED_TRACE(mode);
    // The limit of a long query is 1s here. As open waits until the waiter has run for 1.5s, the
    // COPY started just after it has half a second to spare.
    SectionRunner runner(conn, 10s, mode, 1s);
    for (int cycle = 0; cycle < 2; ++cycle) {
      SCOPED_TRACE(fmt::format("nothing to list, cycle {}", cycle));
      const auto d = runner.collect();
      ASSERT_TRUE(d);
      expectNoneFailed(*d);
      expectEmpty(*d);
    }
    open();
    // The first of these cycles follows one that saw nothing, so it must pick up the new entries
    // at once; the second starts from lists already filled.
    for (int cycle = 0; cycle < 2; ++cycle) {
      SCOPED_TRACE(fmt::format("an entry in each list, cycle {}", cycle));
      const auto d = runner.collect();
      ASSERT_TRUE(d);
      expectNoneFailed(*d);
      expectListed(*d);
    }
    close();
    for (int cycle = 0; cycle < 2; ++cycle) {
      SCOPED_TRACE(fmt::format("entries gone, cycle {}", cycle));
      const auto d = runner.collect();
      ASSERT_TRUE(d);
      expectNoneFailed(*d);
      expectEmpty(*d);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Majors, ListsOnEveryMajor, ::testing::ValuesIn(test::testMajors()),
                         [](const auto& major) { return "pg" + std::to_string(major.param); });

}  // namespace
}  // namespace skerry::collector
