/*
 * Runs the daemon against real PostgreSQL clusters and checks series of its /metrics reply against
 * settings, WAL positions and counters, many of them read from the same clusters by SQL. A fixture
 * gives the parameterised tests a primary, a standby and a daemon that has already reported on
 * both; the last test builds clusters of its own, one for each major. Replies lag behind the
 * servers by a refresh cycle, so a check that follows a change polls with fresh scrapes, and an
 * SQL value used as a lower bound is read before the scrape it is compared with.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/temp_dir.hpp"
#include "support/cluster.hpp"
#include "support/daemon.hpp"
#include "support/eventually.hpp"
#include "support/run_process.hpp"
#include "web/http_client.hpp"

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;

std::string scrape(unsigned short port) {
  try {
    auto reply = web::testing::get({boost::asio::ip::make_address("127.0.0.1"), port}, "/metrics");
    // A refused connection and a status other than 200 both become an empty body, in which valueOf
    // finds nothing, so a polling caller simply tries again.
    return reply.result() == boost::beast::http::status::ok ? reply.body() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// The value of one series, given as it is written up to its value.
std::optional<double> valueOf(const std::string& body, const std::string& series) {
  // The space ends the name and labels, and the test for a line start below rejects a match inside
  // a longer name. For series "pg_up" and body "pg_up 1", the match is at 0 and strtod reads from
  // offset 6, giving 1.
  const std::string start = series + " ";
  for (size_t at = body.find(start); at != std::string::npos; at = body.find(start, at + 1)) {
    if (at == 0 || body[at - 1] == '\n')
      return std::strtod(body.c_str() + at + start.size(), nullptr);
  }
  return std::nullopt;
}

size_t occurrences(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string mustValue(test::Cluster& c, std::string_view sql) {
  auto v = c.value(sql);
  // An exception rather than an ASSERT, because gtest's fatal assertions return void and this
  // function returns a value. GoogleTest reports the exception as a failure of the running test.
  if (!v) throw std::runtime_error(std::string(sql) + ": " + v.error().message);
  return *v;
}

// A primary that logs every statement, with a standby on a slot and a
// second slot that nothing uses, watched in the query mode of the parameter.
class ReplicationFamilies : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const int major = test::testMajors().back();
    // Logging every statement is what lets settingsReads() count the collector's queries in the
    // server's log.
    primary = test::mustStart(major, {"log_statement=all"});
    ASSERT_TRUE(primary->exec("SELECT pg_create_physical_replication_slot('standby_slot')"));
    // The second argument reserves WAL at once. Without it the slot would have no restart_lsn
    // until a client first used it, and there would be no retained WAL to measure.
    ASSERT_TRUE(primary->exec("SELECT pg_create_physical_replication_slot('idle_slot', true)"));
    auto s = primary->startStandby({"primary_slot_name=standby_slot"});
    ASSERT_TRUE(s) << s.error().message;
    standby = std::move(*s);
    const std::string config = fmt::format(
        "Refresh = \"1s\"\nQueryMode = \"{}\"\n"
        "[[Server]]\nName = \"primary\"\nConnStr = \"{}\"\n"
        "[[Server]]\nName = \"standby\"\nConnStr = \"{}\"\n",
        GetParam(), primary->connStr(), standby->connStr());
    port = freePort();
    daemon.emplace(SKERRY_BINARY,
                   std::vector<std::string>{"-l", "127.0.0.1:" + std::to_string(port),
                                            dir.write("skerry.toml", config)});
    ASSERT_TRUE(daemon->waitFor("sabrel-skerry is running", 30s)) << daemon->err();
    ASSERT_TRUE(eventually([&] {
      body = scrape(port);
      return body.find("pg_up{server=\"standby\"} 1") != std::string::npos &&
             valueOf(
                 body,
                 R"(pg_replication_slots_active{server="primary",slot_name="standby_slot",database=""})") ==
                 1;
    })) << body;
  }

  // How often the collector has read the settings on the primary.
  size_t settingsReads() const {
    // The text must match the collector's statement to the letter, its run of spaces included;
    // after a change to that SQL the count would drop to 0 and the tests that expect 1 and 2 would
    // fail.
    return occurrences(primary->log(), "WHERE   vartype IN ('bool', 'integer', 'real')");
  }

  // Members are destroyed in reverse order: the daemon goes before the clusters it watches, and
  // the directory with its settings file goes last.
  TempDir dir;
  std::optional<test::Cluster> primary, standby;
  unsigned short port = 0;
  std::optional<ChildProcess> daemon;
  std::string body;
};

TEST_P(ReplicationFamilies, settingsAreReadOncePerConnectionAndAgainAfterAReload) {
  const std::string workMem = R"(pg_settings_work_mem_bytes{server="primary"})";
  // PostgreSQL's default work_mem of 4MB in bytes: 4 * 1024 * 1024 = 4194304.
  EXPECT_EQ(valueOf(body, workMem), 4194304);
  EXPECT_EQ(valueOf(body, R"(pg_settings_fsync{server="primary"})"),
            mustValue(*primary, "SHOW fsync") == "on" ? 1 : 0);
  EXPECT_EQ(valueOf(body, R"(pg_settings_max_connections{server="standby"})"), 100);
  // Three seconds at a refresh of 1 s cover several cycles, so a collector that read the settings
  // in each cycle would be past 1 by now.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(settingsReads(), 1u);

  // ALTER SYSTEM only writes the new value to a file, and the reload makes the server take it. The
  // two are sent apart because ALTER SYSTEM is refused inside a transaction block.
  ASSERT_TRUE(primary->exec("ALTER SYSTEM SET work_mem = '8MB'"));
  ASSERT_TRUE(primary->exec("SELECT pg_reload_conf()"));
  EXPECT_TRUE(eventually([&] {
    body = scrape(port);
    return valueOf(body, workMem) == 8388608;
  })) << body;
  // The new value has been seen, so the second read is done; further cycles must not add a third.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(settingsReads(), 2u);
}

TEST_P(ReplicationFamilies, slotAndSenderFamiliesGiveWALPositionsInBytes) {
  // WAL that the idle slot must retain.
  ASSERT_TRUE(primary->exec(
      "CREATE TABLE filler AS SELECT generate_series(1, 20000) AS i; SELECT pg_switch_wal()"));
  // Both figures are taken before the scrapes below. WAL positions only grow and nothing moves the
  // idle slot, so a later reading by the daemon can't be smaller.
  const double retained = std::stod(mustValue(
      *primary,
      "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn) FROM pg_replication_slots "
      "WHERE slot_name = 'idle_slot'"));
  const double position =
      std::stod(mustValue(*primary, "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')"));
  // Makes sure the idle slot holds enough WAL for `retained` to tell an unused slot from a standby
  // that has caught up, which the lag check further down relies on.
  ASSERT_GT(retained, 100000);
  // valueOf compares text, so the labels must stand in the order in which the daemon writes them.
  // The doubled braces are fmt's escape for single ones.
  const std::string sender = fmt::format(
      R"({{server="primary",application_name="{}",client_addr="",state="streaming",slot_name="standby_slot"}})",
      standby->applicationName());
  EXPECT_TRUE(eventually([&] {
    body = scrape(port);
    const auto idle = valueOf(
        body,
        R"(pg_replication_slots_pg_wal_lsn_diff{server="primary",slot_name="idle_slot",database=""})");
    const auto current = valueOf(body, "pg_stat_replication_pg_current_wal_lsn_bytes" + sender);
    // An empty optional is less than any number, so a series that isn't there yet fails these >=
    // comparisons and the polling goes on.
    return idle >= retained && current >= position &&
           valueOf(
               body,
               R"(pg_replication_slots_active{server="primary",slot_name="idle_slot",database=""})") ==
               0;
  })) << body;
  // A standby that caught up has replayed everything up to about there.
  EXPECT_TRUE(eventually([&] {
    body = scrape(port);
    const auto lag = valueOf(body, "pg_stat_replication_pg_wal_lsn_diff" + sender);
    // Here the presence of a value has to be tested first, since an empty optional would pass the
    // < comparison.
    return lag && *lag >= 0 && *lag < retained;
  })) << body;
  EXPECT_EQ(valueOf(body, R"(pg_replication_last_replay_seconds{server="primary"})"), 0);
  // The standby has replayed the filler's transaction a moment ago.
  EXPECT_TRUE(eventually([&] {
    body = scrape(port);
    const auto replay = valueOf(body, R"(pg_replication_last_replay_seconds{server="standby"})");
    return replay && *replay >= 0 && *replay < 120;
  })) << body;
  EXPECT_FALSE(valueOf(
      body,
      R"(pg_replication_slots_active{server="standby",slot_name="standby_slot",database=""})"));
}

// Prepared mode runs the settings' statement outside the pipeline that the
// last cycle's statements were sent ahead in.
INSTANTIATE_TEST_SUITE_P(QueryModes, ReplicationFamilies, ::testing::Values("simple", "prepared"));

// One server of each major, one whose user may not read the WAL directory,
// and one that is down.
TEST(InstanceFamilies, checkpointCountersFollowEachVersionsViewsAndErrorsAreFlagged) {
  TempDir dir;
  std::vector<test::Cluster> clusters;
  std::string config = "Refresh = \"1s\"\n";
  for (const int major : test::testMajors()) {
    clusters.push_back(test::mustStart(major));
    config += fmt::format("[[Server]]\nName = \"pg{}\"\nConnStr = \"{}\"\n", major,
                          clusters.back().connStr());
  }
  // The reference stays valid because nothing is added to `clusters` after this point.
  auto& last = clusters.back();
  ASSERT_TRUE(last.exec("CREATE ROLE limited LOGIN"));
  // The user is appended at the end because libpq takes the last value of a repeated keyword.
  config += fmt::format("[[Server]]\nName = \"limited\"\nConnStr = \"{} user=limited\"\n",
                        last.connStr());
  config += downServer("down");
  const unsigned short port = freePort();
  ChildProcess daemon(
      SKERRY_BINARY, {"-l", "127.0.0.1:" + std::to_string(port), dir.write("skerry.toml", config)});
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 30s)) << daemon.err();

  for (auto& c : clusters) {
    SCOPED_TRACE(c.major());
    ASSERT_TRUE(c.exec("CHECKPOINT"));
    // PostgreSQL 17 moved the checkpoint counters from pg_stat_bgwriter to pg_stat_checkpointer.
    // The same flag picks the SQL, the series to wait for and which families must be there or
    // absent: on 16 the checkpointer ones have to be missing and the bgwriter ones present, on 17
    // the reverse.
    const bool split = c.major() >= 17;
    const std::string requested =
        split ? mustValue(c, "SELECT num_requested FROM pg_stat_checkpointer")
              : mustValue(c, "SELECT checkpoints_req FROM pg_stat_bgwriter");
    const std::string server = fmt::format("{{server=\"pg{}\"}}", c.major());
    const std::string requestedSeries = (split ? "pg_stat_checkpointer_num_requested_total"
                                               : "pg_stat_bgwriter_checkpoints_req_total") +
                                        server;
    std::string body;
    EXPECT_TRUE(eventually([&] {
      body = scrape(port);
      return valueOf(body, requestedSeries) >= std::stod(requested);
    })) << requestedSeries
        << " " << requested << "\n"
        << body;
    for (const auto* family :
         {"pg_stat_checkpointer_num_timed_total", "pg_stat_checkpointer_restartpoints_done_total",
          "pg_stat_checkpointer_buffers_written_total", "pg_stat_checkpointer_stats_reset_total"}) {
      EXPECT_EQ(valueOf(body, family + server).has_value(), split) << family;
    }
    for (const auto* family :
         {"pg_stat_bgwriter_checkpoints_timed_total", "pg_stat_bgwriter_buffers_backend_total",
          "pg_stat_bgwriter_checkpoint_write_time_total"}) {
      EXPECT_EQ(valueOf(body, family + server).has_value(), !split) << family;
    }
    // A missing series counts as 0 here and so fails the comparison, as an absent one should.
    EXPECT_GT(valueOf(body, "pg_stat_bgwriter_buffers_alloc_total" + server).value_or(0), 0);
    // A reset time is a Unix time.
    EXPECT_GT(valueOf(body, "pg_stat_bgwriter_stats_reset_total" + server).value_or(0), 1.6e9);
    EXPECT_EQ(valueOf(body, "pg_exporter_last_scrape_error" + server), 0);
    // Nothing archived yet: the exporter's NaN.
    EXPECT_EQ(
        body.find("pg_stat_archiver_last_archive_age" + server + " NaN\n") == std::string::npos,
        false);
    // The format string below adds ".0" to this value, so a server_version of 17.2 is expected as
    // short_version 17.2.0.
    const std::string version = mustValue(c, "SHOW server_version");
    EXPECT_EQ(
        valueOf(body, fmt::format(R"(pg_static{{server="pg{}",version="{}",short_version="{}.0"}})",
                                  c.major(), mustValue(c, "SELECT version()"), version)),
        1);
  }
  std::string body;
  EXPECT_TRUE(eventually([&] {
    body = scrape(port);
    return valueOf(body, R"(pg_exporter_last_scrape_error{server="limited"})") == 1 &&
           valueOf(body, R"(pg_exporter_last_scrape_error{server="down"})") == 1;
  })) << body;
  // Uses the body of the last poll: the limited server's error flag comes with a mark on the
  // section that failed.
  EXPECT_EQ(valueOf(body, R"(skerry_server_section_failed{server="limited",section="wal"})"), 1);
}

}  // namespace
}  // namespace skerry::testing
