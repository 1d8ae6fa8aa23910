#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "collector/collector.hpp"
#include "collector/format.hpp"
#include "integration/section_runner.hpp"
#include "model/server_data.hpp"
#include "support/cluster.hpp"

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;
using test::SectionRunner;

std::string value(const test::Cluster& c, std::string_view sql) {
  auto v = c.value(sql);
  if (!v) throw std::runtime_error(fmt::format("{}: {}", sql, v.error().message));
  return *v;
}

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// Masks the first size of a status, the part of a scan that moves on while
// the test looks: as "X (P%)" with its percentage, else as "X".
std::string maskMoving(const std::string& status) {
  static const std::regex moving(R"((0|\d+(\.\d)? (bytes|KiB|MiB))( \(\d+(\.\d)?%\))?)");
  std::smatch m;
  if (!std::regex_search(status, m, moving)) return status;
  return m.prefix().str() + (m[4].matched ? "X (P%)" : "X") + m.suffix().str();
}

// The size of a relation's blocks as a status text shows it.
std::string relationSize(const test::Cluster& c, std::string_view table) {
  return fmtBytes(std::stoll(value(c, fmt::format("SELECT pg_relation_size('{}')", table))));
}

constexpr const char* setupSql = R"sql(
  CREATE TABLE vac_t (id int, v int);
  INSERT INTO vac_t SELECT g, g FROM generate_series(1, 50000) g;
  CREATE TABLE full_t (id int PRIMARY KEY, v text);
  INSERT INTO full_t SELECT g, repeat('x', 100) FROM generate_series(1, 2000) g;
  CREATE TABLE clu_t (id int PRIMARY KEY, v text);
  INSERT INTO clu_t SELECT g, repeat('x', 100) FROM generate_series(1, 2000) g;
  CREATE TABLE ci_t (id int, v int);
  INSERT INTO ci_t SELECT g, g FROM generate_series(1, 1000) g;
  CREATE TABLE ana_p (id int, v int) PARTITION BY RANGE (id);
  CREATE TABLE ana_p1 PARTITION OF ana_p FOR VALUES FROM (0) TO (50000);
  CREATE TABLE ana_p2 PARTITION OF ana_p FOR VALUES FROM (50000) TO (100000);
  INSERT INTO ana_p SELECT g, g FROM generate_series(1, 99999) g;
  CREATE TABLE copy_t (id int, v int);
  -- Shadows the base-backup progress view when put first on the search path.
  CREATE SCHEMA broken;
  CREATE VIEW broken.pg_stat_progress_basebackup AS SELECT 1 AS pid;
)sql";

// Slows VACUUM and ANALYZE to a crawl: every page costs a pause.
constexpr const char* crawlSql = "SET vacuum_cost_delay = 100; SET vacuum_cost_limit = 1";

class ProgressOnEveryMajor : public ::testing::TestWithParam<int> {};

// All six kinds at once, each held in a known state: VACUUM and ANALYZE by
// the cost delay, VACUUM FULL and CLUSTER by a lock on their TOAST tables,
// CREATE INDEX CONCURRENTLY by an open writer, the base backup by a client
// that does not read, COPY by a client that stops sending.
TEST_P(ProgressOnEveryMajor, catchesEveryKindInFlight) {
  const int major = GetParam();
  auto started = test::Cluster::start(major, {"autovacuum=off"});
  ASSERT_TRUE(started) << started.error().message;
  const test::Cluster& cluster = *started;
  ASSERT_TRUE(cluster.exec(setupSql));
  const auto begin = std::chrono::system_clock::now() - 1s;
  const std::string conn = cluster.connStr();

  auto toastHolder = test::mustOpen(conn);
  mustRun(toastHolder, "BEGIN");
  for (const char* table : {"full_t", "clu_t"}) {
    mustRun(toastHolder,
            fmt::format("SELECT count(*) FROM {}",
                        value(cluster, fmt::format("SELECT reltoastrelid::regclass FROM "
                                                   "pg_class WHERE relname = '{}'",
                                                   table))));
  }
  auto writer = test::mustOpen(conn);
  mustRun(writer, "BEGIN");
  mustRun(writer, "INSERT INTO ci_t VALUES (0, 0)");

  auto vacuum = test::mustOpen(conn);
  mustRun(vacuum, crawlSql);
  sendQuery(vacuum, "VACUUM (DISABLE_PAGE_SKIPPING) vac_t");
  auto full = test::mustOpen(conn);
  const int64_t fullPid = pidOf(full);
  sendQuery(full, "VACUUM FULL full_t");
  auto clusterCmd = test::mustOpen(conn);
  const int64_t clusterPid = pidOf(clusterCmd);
  sendQuery(clusterCmd, "CLUSTER clu_t USING clu_t_pkey");
  auto createIndex = test::mustOpen(conn);
  sendQuery(createIndex, "CREATE INDEX CONCURRENTLY ci_t_v_idx ON ci_t (v)");
  auto analyze = test::mustOpen(conn);
  mustRun(analyze, crawlSql);
  sendQuery(analyze, "ANALYZE ana_p");
  // Without the PROGRESS option the server does not estimate the total.
  const std::string baseBackup =
      major >= 15 ? "BASE_BACKUP (CHECKPOINT 'fast')" : "BASE_BACKUP FAST";
  auto backup = test::mustOpen(conn + " replication=true");
  sendQuery(backup, baseBackup);
  auto copy = test::mustOpen(conn);
  PGresult* copyIn = PQexec(copy.native(), "COPY copy_t FROM STDIN");
  ASSERT_EQ(PQresultStatus(copyIn), PGRES_COPY_IN) << PQerrorMessage(copy.native());
  PQclear(copyIn);
  const std::string rows = "1\t1\n2\t2\n3\t3\n";
  ASSERT_EQ(PQputCopyData(copy.native(), rows.data(), static_cast<int>(rows.size())), 1);
  ASSERT_EQ(PQflush(copy.native()), 0);

  // The commands in the order of the list: the kinds in their fixed order,
  // the two rewrites of the cluster view by process ID.
  const std::string vacuumText = "VACUUM (DISABLE_PAGE_SKIPPING) vac_t";
  const std::string fullText = "VACUUM FULL full_t";
  const std::string clusterText = "CLUSTER clu_t USING clu_t_pkey";
  std::vector<std::string> order{vacuumText,
                                 fullText,
                                 clusterText,
                                 "CREATE INDEX CONCURRENTLY ci_t_v_idx ON ci_t (v)",
                                 "ANALYZE ana_p",
                                 baseBackup,
                                 "COPY copy_t FROM STDIN"};
  if (clusterPid < fullPid) std::swap(order[1], order[2]);

  // Polls until every command has reached the state it is held in.
  SectionRunner runner(conn);
  model::serverData d;
  std::map<std::string, model::progressInfo> by;
  const auto held = [&](const std::string& command, std::string_view phase,
                        std::string_view status = "") {
    const auto it = by.find(command);
    return it != by.end() && it->second.Phase == phase &&
           it->second.Status.find(status) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    d = runner.snapshot();
    auto st = runner.run(&collector::fillProgress, d);
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(d.Progress.has_value());
    by.clear();
    std::string seen;
    for (const auto& p : *d.Progress) {
      by[p.Command] = p;
      seen += fmt::format("[{} | {} | {} | {}]\n", p.Command, p.Phase, p.WaitingFor, p.Status);
    }
    if (held(vacuumText, "scanning heap") && held(fullText, "initializing") &&
        held(clusterText, "initializing") && held(order[3], "waiting for writers before build") &&
        held(order[4], "acquiring inherited sample rows", "current child table") &&
        held(baseBackup, "streaming database files") &&
        held(order[6], "", "bytes processed 12 bytes")) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) FAIL() << "not all held:\n" << seen;
    std::this_thread::sleep_for(100ms);
  }

  const auto& list = *d.Progress;
  ASSERT_EQ(list.size(), order.size());
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].Command, order[i]) << i;
  // Each command carries the kind of the view that reported it.
  using model::ProgressKind;
  const ProgressKind kinds[] = {ProgressKind::vacuum,  ProgressKind::cluster,
                                ProgressKind::cluster, ProgressKind::createIndex,
                                ProgressKind::analyze, ProgressKind::baseBackup,
                                ProgressKind::copy};
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].Kind, kinds[i]) << list[i].Command;
  for (const auto& p : list) {
    SCOPED_TRACE(p.Command);
    EXPECT_EQ(p.User, "postgres");
    EXPECT_GE(p.StartedAt, begin);
    EXPECT_LE(p.StartedAt, std::chrono::system_clock::now());
    EXPECT_TRUE(matches(p.WaitingFor, R"((\w+ / \w+)?)")) << p.WaitingFor;
    EXPECT_EQ(p.DB, p.Command == baseBackup ? "" : "postgres");
  }

  // The vacuum count takes the VACUUM and the VACUUM FULL, not the CLUSTER.
  ASSERT_TRUE(runner.run(&collector::fillVacuumCount, d));
  EXPECT_EQ(d.VacuumCount, 2);

  const auto& vac = by[vacuumText];
  EXPECT_EQ(vac.Table, "vac_t");
  EXPECT_EQ(maskMoving(vac.Status),
            fmt::format("heap scanned X (P%) of {0}\nheap vacuumed 0 (0%) of {0}\n"
                        "index vacuum cycles 0\n{1}",
                        relationSize(cluster, "vac_t"),
                        major >= 17 ? "indexes processed 0 (0%) of 0\n" : ""));

  for (const auto* text : {&fullText, &clusterText}) {
    const auto& p = by[*text];
    const bool isFull = text == &fullText;
    EXPECT_EQ(p.Table, isFull ? "full_t" : "clu_t");
    EXPECT_EQ(p.WaitingFor, "Lock / relation");
    EXPECT_EQ(p.Status, fmt::format("{} of {}\nheap scanned 0 (0%) of 0\nheap tuples scanned 0\n"
                                    "heap tuples written 0\nindex rebuilds 0",
                                    isFull ? "VACUUM FULL" : "CLUSTER", p.Table));
  }

  const auto& ci = by[order[3]];
  EXPECT_EQ(ci.Table, "ci_t");
  EXPECT_EQ(ci.WaitingFor, "Lock / virtualxid");
  EXPECT_EQ(ci.Status,
            "CREATE INDEX CONCURRENTLY of ci_t_v_idx\nlockers to wait for 0 done (0%) of 1\n"
            "blocks done 0 (0%) of 0\ntuples done 0 (0%) of 0\n");

  const auto& ana = by[order[4]];
  EXPECT_EQ(ana.Table, "ana_p");
  EXPECT_EQ(maskMoving(ana.Status),
            fmt::format("heap scanned X (P%) of {}\next stats computed 0 (0%) of 0\n"
                        "child tables scanned 0 (0%) of 2\ncurrent child table ana_p1\n",
                        relationSize(cluster, "ana_p1")));

  // The WAL sender has no transaction: the command's start stands in.
  const auto& bb = by[baseBackup];
  EXPECT_EQ(value(cluster,
                  "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'walsender'"
                  " AND xact_start IS NULL AND query_start IS NOT NULL"),
            "1");
  EXPECT_EQ(bb.Table, "");
  EXPECT_EQ(maskMoving(bb.Status), "backup streamed X\ntablespaces streamed 0 (0%) of 1\n");

  const auto& cp = by[order[6]];
  EXPECT_EQ(cp.Table, "copy_t");
  EXPECT_EQ(cp.WaitingFor, "Client / ClientRead");
  // From 16 on the server parses what it received only once more comes.
  EXPECT_TRUE(matches(cp.Status,
                      "COPY FROM\ntype PIPE\nbytes processed 12 bytes \\(\\?%\\) of 0\n"
                      "tuples processed (0|3)\ntuples excluded 0\n"))
      << cp.Status;

  // One failing kind leaves no list at all, though the kinds before it had
  // rows.
  SectionRunner broken(conn + " options='-c search_path=broken,pg_catalog'");
  auto failed = broken.snapshot();
  const auto st = broken.run(&collector::fillProgress, failed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with(
      "failed to get base backup progress: failed to query pg_stat_progress_basebackup: "))
      << st.error().message;
  EXPECT_FALSE(failed.Progress.has_value());
}

INSTANTIATE_TEST_SUITE_P(Majors, ProgressOnEveryMajor, ::testing::ValuesIn(test::testMajors()));

}  // namespace
}  // namespace skerry::collector
