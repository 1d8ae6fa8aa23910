/*
 * Checks the list of long-running queries against two real sessions in pg_sleep, one past the 3s
 * limit and one still below it, in both query modes. The test runs the one section on a snapshot
 * instead of collecting a whole cycle. Afterwards both sleeps are cancelled and the section must
 * give an empty list.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>
#include <thread>

#include "collector/collector.hpp"
#include "integration/section_runner.hpp"
#include "model/server_data.hpp"
#include "support/cluster.hpp"

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;

class LongQueries : public ::testing::TestWithParam<int> {};

// Cancels what a session was sent and reads its results.
void cancelAndDrain(test::Session& s) {
  if (PGcancel* c = PQgetCancel(s.native())) {
    char err[256];
    PQcancel(c, err, sizeof err);
    PQfreeCancel(c);
  }
  while (PGresult* r = PQgetResult(s.native())) PQclear(r);
}

TEST_P(LongQueries, listsQueriesPastTheLimitWithTheirFields) {
  auto cluster = test::Cluster::start(GetParam());
  ASSERT_TRUE(cluster) << cluster.error().message;
  // 23 characters stand before the run of x, so the first 1,000 characters end after 977 of them
  // and the closing comment mark is cut off.
  const std::string longText = "SELECT pg_sleep(60) /* " + std::string(1200, 'x') + " */";
  // Connected over TCP, so that the server has a client address to report in From.
  auto slow = test::mustOpen(cluster->tcpConnStr() + " application_name=slow_app");
  auto brief = test::mustOpen(cluster->connStr() + " application_name=brief_app");
  const int64_t slowPid = test::pidOf(slow);
  test::sendQuery(slow, longText);
  // Puts 3.5s between the two starts: slow is then past the limit, and both modes have to be read
  // before brief gets there as well.
  std::this_thread::sleep_for(3500ms);
  test::sendQuery(brief, "SELECT pg_sleep(60)");
  ASSERT_TRUE(
      cluster->waitUntil("SELECT count(*) = 2 FROM pg_stat_activity WHERE wait_event = 'PgSleep'"));

  for (const auto mode : {shell::querySimple, shell::queryPrepared}) {
    SCOPED_TRACE(mode);
    test::SectionRunner runner(cluster->connStr(), 10s, mode, 3s);
    auto d = runner.snapshot();
    ASSERT_TRUE(runner.run(&collector::fillLongQueries, d));
    ASSERT_TRUE(d.LongQueries);
    ASSERT_EQ(d.LongQueries->size(), 1u) << "only the query past 3s";
    const auto& q = d.LongQueries->front();
    EXPECT_EQ(q.PID, slowPid);
    EXPECT_EQ(q.Datname, "postgres");
    EXPECT_EQ(q.Usename, "postgres");
    EXPECT_EQ(q.Appname, "slow_app");
    EXPECT_EQ(q.From, "127.0.0.1");
    EXPECT_EQ(q.State, "active");
    EXPECT_EQ(q.WaitEvent, "Timeout:PgSleep");
    EXPECT_GE(q.DurationSeconds, 3.0);
    EXPECT_FALSE(q.Duration.empty());
    // Cut on the server to its first 1,000 characters.
    EXPECT_EQ(q.Query, longText.substr(0, 1000));
  }

  // Without long queries the list is empty, not absent.
  cancelAndDrain(slow);
  // This one has to go too, as it may have passed 3s itself by now.
  cancelAndDrain(brief);
  test::SectionRunner runner(cluster->connStr(), 10s, shell::querySimple, 3s);
  auto d = runner.snapshot();
  ASSERT_TRUE(runner.run(&collector::fillLongQueries, d));
  ASSERT_TRUE(d.LongQueries);
  EXPECT_TRUE(d.LongQueries->empty());
}

INSTANTIATE_TEST_SUITE_P(Majors, LongQueries, testing::ValuesIn(test::testMajors()),
                         [](const auto& major) { return "pg" + std::to_string(major.param); });

}  // namespace
}  // namespace skerry::collector
