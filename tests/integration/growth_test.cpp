#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "collector/collector.hpp"
#include "integration/section_runner.hpp"
#include "log/capture.hpp"
#include "log/handler.hpp"
#include "log/log.hpp"
#include "model/server_data.hpp"
#include "support/cluster.hpp"

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;
using test::SectionRunner;

// The warnings logged while it lives.
class Warnings {
 public:
  Warnings() {
    log::detail::install(std::make_unique<log::logHandler>(
        file_.fd(), log::HandlerOptions{.level = log::Level::warn, .addSource = false}));
  }
  // Back to the logger a test process starts with.
  ~Warnings() {
    log::detail::install(
        std::make_unique<log::startupLogHandler>(STDERR_FILENO, log::HandlerOptions{}));
  }
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;

  std::string text() const { return file_.contents(); }

 private:
  log::testing::TempFile file_;
};

// One cycle's growth-rate steps at instant t, after the archiving section.
model::serverData cycleAt(SectionRunner& runner, std::chrono::system_clock::time_point t) {
  model::serverData d = runner.snapshot();
  EXPECT_TRUE(runner.run(&collector::fillWALArchiving, d));
  model::addlData addl;
  Readings readings;
  auto& c = runner.get();
  EXPECT_TRUE(runner.await(c.fillBGWCPData(d, addl, readings)));
  EXPECT_TRUE(readings.bgwriter && readings.checkpointer);
  c.storeTs(t, d, addl, readings);
  c.fillFromTs(t, d);
  return d;
}

class GrowthOnEveryMajor : public ::testing::TestWithParam<int> {};

TEST_P(GrowthOnEveryMajor, ratesFollowCheckpointsAndArchiving) {
  auto cluster = test::mustStart(GetParam(), {"archive_mode=on", "archive_command='/bin/true'"});
  SectionRunner runner(cluster.connStr());
  const auto t0 = std::chrono::system_clock::now();

  // The first cycle: one point per series, no growth.
  const auto first = cycleAt(runner, t0);
  EXPECT_EQ(first.CPSRequested, 0);
  EXPECT_EQ(first.WALArchivalRate, 0);
  EXPECT_EQ(first.BGWDiskWrite, 0);

  // A forced checkpoint and one archived segment later.
  const std::string archived = cluster.value("SELECT archived_count FROM pg_stat_archiver").value();
  ASSERT_TRUE(cluster.exec("CREATE TABLE t AS SELECT generate_series(1, 10000) i"));
  ASSERT_TRUE(cluster.exec("SELECT pg_switch_wal()"));
  ASSERT_TRUE(cluster.waitUntil("SELECT archived_count > " + archived + " FROM pg_stat_archiver"));
  const std::string requested = first.VersionNum < 170000
                                    ? "SELECT checkpoints_req FROM pg_stat_bgwriter"
                                    : "SELECT num_requested FROM pg_stat_checkpointer";
  const std::string before = cluster.value(requested).value();
  ASSERT_TRUE(cluster.exec("CHECKPOINT"));
  // Older servers report the checkpointer's counters a moment later.
  ASSERT_TRUE(cluster.waitUntil("SELECT (" + requested + ") > " + before));
  const auto second = cycleAt(runner, t0 + 30s);
  EXPECT_GE(second.CPSRequested, 0.2);
  EXPECT_GE(second.WALArchivalRate, 0.2);
  EXPECT_GT(second.CPDiskWrite, 0);
  EXPECT_GE(second.CPDiskTime, 0);
  EXPECT_EQ(second.CPSTimed, 0);
}

INSTANTIATE_TEST_SUITE_P(majors, GrowthOnEveryMajor, ::testing::ValuesIn(test::testMajors()),
                         [](const auto& param) { return "pg" + std::to_string(param.param); });

TEST(Growth, aFailedReadingIsNotStoredAndAnEmptyWindowIsUnknown) {
  auto cluster = test::mustStart(test::testMajors().back());
  SectionRunner runner(cluster.connStr());
  auto& c = runner.get();
  const auto t0 = std::chrono::system_clock::now();
  model::addlData addl;
  addl.cpsRequested = 7;
  const Readings both{.bgwriter = true, .checkpointer = true};
  Warnings warnings;

  // Before the first reading no series exists: unknown, and no warning in every cycle.
  model::serverData unread;
  c.fillFromTs(t0, unread);
  EXPECT_EQ(unread.WALArchivalRate, -1);
  EXPECT_EQ(unread.CPSTimed, -1);
  EXPECT_EQ(unread.CPDiskTime, -1);

  model::serverData d;
  d.WALArchivedCount = 100;
  c.storeTs(t0, d, addl, both);
  // A cycle whose archiver and checkpointer queries failed stores nothing
  // for those counters: no false burst from -1 or 0.
  d.WALArchivedCount = -1;
  model::addlData failed;
  c.storeTs(t0 + 30s, d, failed, Readings{.bgwriter = true, .checkpointer = false});
  d.WALArchivedCount = 160;
  addl.cpsRequested = 8;
  c.storeTs(t0 + 60s, d, addl, both);
  c.fillFromTs(t0 + 60s, d);
  EXPECT_DOUBLE_EQ(d.WALArchivalRate, 12);
  EXPECT_DOUBLE_EQ(d.CPSRequested, 0.2);

  // Ten minutes later with nothing stored: no point in the window.
  model::serverData later;
  c.fillFromTs(t0 + 11min, later);
  EXPECT_EQ(later.WALArchivalRate, -1);
  EXPECT_EQ(later.CPSRequested, -1);
  EXPECT_EQ(later.CPDiskWrite, -1);
  EXPECT_EQ(warnings.text(), "");
}

// Under a sub-second refresh, the store refuses a second point within one
// second: the cycle skips it without a word. Other refusals still warn.
TEST(Growth, aSecondPointWithinASecondIsSkippedQuietly) {
  auto cluster = test::mustStart(test::testMajors().back());
  SectionRunner runner(cluster.connStr());
  auto& c = runner.get();
  const auto t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const Readings both{.bgwriter = true, .checkpointer = true};
  model::addlData addl;
  Warnings warnings;

  model::serverData d;
  d.WALArchivedCount = 100;
  c.storeTs(t0 + 100ms, d, addl, both);
  d.WALArchivedCount = 130;
  c.storeTs(t0 + 600ms, d, addl, both);
  EXPECT_EQ(warnings.text(), "");
  d.WALArchivedCount = 160;
  c.storeTs(t0 + 60s, d, addl, both);
  c.fillFromTs(t0 + 60s, d);
  EXPECT_DOUBLE_EQ(d.WALArchivalRate, 12);
  EXPECT_EQ(warnings.text(), "");

  // The clock set back half a minute: the store refuses, and says so.
  c.storeTs(t0 + 30s, d, addl, both);
  EXPECT_NE(warnings.text().find("failed to add to timeseries store id=wal_archived_count "
                                 "server=db error=\"out of sequence\""),
            std::string::npos)
      << warnings.text();
}

}  // namespace
}  // namespace skerry::collector
