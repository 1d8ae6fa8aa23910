/*
 * Sets up one session idle in a transaction that holds a table lock and a second one blocked on
 * that lock, then runs the sections that read query text against them. The same two sessions serve
 * both query modes, so they must stay stuck until the loop ends. Each listed query must equal the
 * placeholder.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

#include "collector/collector.hpp"
#include "collector/hidden_queries.hpp"
#include "integration/section_runner.hpp"
#include "model/server_data.hpp"
#include "support/cluster.hpp"

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;
using test::SectionRunner;

class HiddenQueriesOnEveryMajor : public ::testing::TestWithParam<int> {};

// Every section that reads a query column runs in its hidden form on the
// server's own parser, and the lists show the placeholder.
TEST_P(HiddenQueriesOnEveryMajor, everySectionRunsAndShowsThePlaceholder) {
  auto cluster = test::mustStart(GetParam());
  ASSERT_TRUE(cluster.exec("CREATE TABLE marked (v int)"));
  auto holder = test::mustOpen(cluster.connStr());
  auto waiter = test::mustOpen(cluster.connStr());
  // LOCK TABLE without a mode takes ACCESS EXCLUSIVE, which blocks even a plain SELECT; with no
  // COMMIT, the session keeps it while idle.
  ASSERT_TRUE(holder.exec("BEGIN; LOCK TABLE marked; SELECT 'marker-1'"));
  // Sent without waiting for the result: a blocking call would never return, as this same thread
  // keeps the lock's holder open.
  ASSERT_EQ(PQsendQuery(waiter.native(), "SELECT 'marker-2' FROM marked"), 1);
  ASSERT_TRUE(cluster.waitUntil(
      "SELECT EXISTS (SELECT FROM pg_locks WHERE relation = 'marked'::regclass AND NOT granted)"));

  for (const auto mode : {shell::querySimple, shell::queryPrepared}) {
    SectionRunner runner(cluster.connStr(), 10s, mode, {}, true);
    auto d = runner.snapshot();
    for (const auto section : {&collector::fillIdlingInTxBEInfo, &collector::fillBlockedBEInfo,
                               &collector::fillProgress, &collector::fillReplicationInfo}) {
      const Status st = runner.run(section, d);
      EXPECT_TRUE(st) << mode << ": " << st.error().message;
    }
    ASSERT_TRUE(d.IdlingInTxBEs && d.BlockedBEs);
    // Just the holder counts here, since the waiter's statement is still running.
    ASSERT_EQ(d.IdlingInTxBEs->size(), 1u) << mode;
    EXPECT_EQ(d.IdlingInTxBEs->front().Query, hiddenQuery);
    ASSERT_EQ(d.BlockedBEs->size(), 1u) << mode;
    EXPECT_EQ(d.BlockedBEs->front().Query, hiddenQuery);
    ASSERT_EQ(d.BlockedBEs->front().WaitingFor.size(), 1u);
    EXPECT_EQ(d.BlockedBEs->front().WaitingFor.front().Query, hiddenQuery);
  }

  // The lock is still held, so the waiting SELECT is cancelled before its results are drained to
  // the final null.
  PGcancel* cancel = PQgetCancel(waiter.native());
  char error[256];
  PQcancel(cancel, error, sizeof error);
  PQfreeCancel(cancel);
  while (PGresult* r = PQgetResult(waiter.native())) PQclear(r);
}

INSTANTIATE_TEST_SUITE_P(majors, HiddenQueriesOnEveryMajor, ::testing::ValuesIn(test::testMajors()),
                         [](const auto& param) { return "pg" + std::to_string(param.param); });

}  // namespace
}  // namespace skerry::collector
