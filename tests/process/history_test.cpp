// The history of a real server as the daemon serves it: a pgbench burst
// shows in the transaction rate and nothing before it, and a standby whose
// replay is paused shows a growing lag.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "shell/temp_dir.hpp"
#include "support/cluster.hpp"
#include "support/daemon.hpp"
#include "support/run_process.hpp"
#include "web/http_client.hpp"

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tcp = boost::asio::ip::tcp;

const std::string binary = SKERRY_BINARY;
// The path is fixed, so the burst test needs the PostgreSQL 15 client tools installed here,
// whichever major version the cluster under test runs.
const std::string pgbench = "/usr/lib/postgresql/15/bin/pgbench";

// Cut to whole seconds, so a moment at 100.9 s reads as 100. The windows below leave a second or
// two at their edges for this.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Opens a new connection for each call. A status other than 200 is recorded as a test failure, and
// JSON null comes back instead of a parsed body, which a caller can tell by is_object().
json get(const tcp::endpoint& at, const std::string& target) {
  web::testing::Client c(at);
  const auto reply = c.request(boost::beast::http::verb::get, target);
  EXPECT_EQ(reply.result(), boost::beast::http::status::ok) << target << ": " << reply.body();
  if (reply.result() != boost::beast::http::status::ok) return nullptr;
  return json::parse(reply.body());
}

// The values of column `c` (1 for the first series) whose time lies in
// [from, to].
std::vector<json> between(const json& data, std::size_t c, std::int64_t from, std::int64_t to) {
  std::vector<json> out;
  // The reply is laid out by column: data[0] holds the times and data[c] the values at the same
  // indexes, so the columns must be equally long. With times 10, 11, 12, 13 and the range [11,
  // 12], the values at indexes 1 and 2 are taken. They stay JSON because a sample may be null.
  for (std::size_t i = 0; i < data[0].size(); ++i) {
    const auto t = data[0][i].get<std::int64_t>();
    if (from <= t && t <= to) out.push_back(data[c][i]);
  }
  return out;
}

// Nulls are skipped, and the search starts from 0, so an empty window or one of nulls only gives
// 0.
double largest(const std::vector<json>& values) {
  double most = 0;
  for (const auto& v : values) {
    if (v.is_number()) most = std::max(most, v.get<double>());
  }
  return most;
}

// The daemon watching one server at a 1 s refresh.
struct Watched {
  Watched(const test::Cluster& cluster, const std::string& name)
      : port(freePort()),
        daemon(binary,
               {"-l", "127.0.0.1:" + std::to_string(port),
                dir.write("c.toml", "Refresh = \"1s\"\nHistory = \"1h\"\n[[Server]]\nName = \"" +
                                        name + "\"\nConnStr = \"" + cluster.connStr() + "\"\n")}) {}
  tcp::endpoint at() const { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

  // Members are initialised in this order, and the daemon's arguments use both the directory and
  // the port, so `daemon` must stay last. It is then also destroyed first, before its
  // configuration file goes.
  TempDir dir;
  unsigned short port;
  ChildProcess daemon;
};

TEST(HistoryProcess, aPgbenchBurstShowsInTransactionsAndNothingBeforeIt) {
  auto cluster = test::mustStart(test::testMajors().back());
  const std::vector<std::string> conn = {
      "-h", cluster.socketDir().string(), "-p", std::to_string(cluster.port()), "-U", "postgres"};
  // The database name must come after the options, since pgbench takes it as its positional
  // argument.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), conn.begin(), conn.end());
    args.push_back("postgres");
    return args;
  };
  // The tables are filled before the daemon starts. Done later, the rows loaded here would show up
  // in tuples_inserted and spoil the quiet baseline.
  ASSERT_EQ(runProcess(pgbench, with({"-q", "-i", "-s", "1"}), 60s).status.code, 0);

  const std::int64_t started = unixNow();
  Watched w(cluster, "pg");
  ASSERT_TRUE(w.daemon.waitFor("sabrel-skerry is running", 10s)) << w.daemon.out();
  // At a 1 s refresh this gives several quiet samples to compare the burst with.
  std::this_thread::sleep_for(5s);
  const std::int64_t burst = unixNow();
  const auto bench = runProcess(pgbench, with({"-n", "-c", "4", "-T", "4"}), 60s);
  ASSERT_EQ(bench.status.code, 0) << bench.err;
  std::this_thread::sleep_for(3s);

  const json j = get(w.at(), "/api/v1/history/pg?series=transactions,tuples_inserted");
  ASSERT_TRUE(j.is_object());
  const json& data = j["data"];
  // One column of times, then one for each series in the order asked for: data[1] is transactions,
  // data[2] is tuples_inserted.
  ASSERT_EQ(data.size(), 3u);
  // Nothing before the daemon started.
  EXPECT_GE(data[0][0].get<std::int64_t>(), started - 1);
  // Before the burst only the daemon's own statements; in it, pgbench's.
  const double before = largest(between(data, 1, 0, burst - 1));
  // The burst lasts 4 s from `burst`. Its first second is left out, as a sample there may cover
  // quiet time as well.
  const double in = largest(between(data, 1, burst + 1, burst + 4));
  EXPECT_LT(before, 100) << data[1];
  // The floor of 10 keeps a nearly idle baseline from making the check trivial: with 2 before, the
  // burst must exceed 100, and with 50 it must exceed 500.
  EXPECT_GT(in, 10 * std::max(before, 10.0)) << data[1];
  // The rows pgbench inserts show in the per-database sums: none before, many in the burst.
  EXPECT_LT(largest(between(data, 2, 0, burst - 1)), 100) << data[2];
  // pgbench's built-in transaction inserts one row, into pgbench_history, so the inserts follow
  // the transactions.
  EXPECT_GT(largest(between(data, 2, burst + 1, burst + 4)), 100) << data[2];
}

TEST(HistoryProcess, aStandbysPausedReplayShowsAsGrowingLag) {
  auto primary = test::mustStart(test::testMajors().back());
  auto standby = primary.startStandby();
  ASSERT_TRUE(standby) << standby.error().message;
  // A replayed transaction first: its time is what the lag is measured from.
  ASSERT_TRUE(primary.exec("CREATE TABLE t (i int)"));
  const std::string lsn = primary.value("SELECT pg_current_wal_lsn()").value();
  ASSERT_TRUE(standby->waitUntil("SELECT pg_last_wal_replay_lsn() >= '" + lsn + "'"));

  Watched w(*standby, "standby");
  ASSERT_TRUE(w.daemon.waitFor("sabrel-skerry is running", 10s)) << w.daemon.out();
  std::this_thread::sleep_for(3s);
  const std::int64_t paused = unixNow();
  // A paused standby still receives WAL but does not apply it. The inserts that follow, 30 at 200
  // ms or about 6 s in all, give it commits that it has yet to replay.
  ASSERT_TRUE(standby->exec("SELECT pg_wal_replay_pause()"));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(primary.exec("INSERT INTO t VALUES (" + std::to_string(i) + ")"));
    std::this_thread::sleep_for(200ms);
  }
  const std::int64_t resumed = unixNow();
  ASSERT_TRUE(standby->exec("SELECT pg_wal_replay_resume()"));
  std::this_thread::sleep_for(3s);

  const json j = get(w.at(), "/api/v1/history/standby?series=replication_lag");
  ASSERT_TRUE(j.is_object());
  const json& data = j["data"];
  EXPECT_EQ(largest(between(data, 1, 0, paused - 1)), 0) << data;
  // The window starts 2 s after the pause, so that a lag has had time to build up and be sampled.
  // Paused at 100 and resumed at 106, it covers 102 to 105: up to four samples, of which three are
  // required.
  const auto whilePaused = between(data, 1, paused + 2, resumed - 1);
  ASSERT_GE(whilePaused.size(), 3u) << data;
  EXPECT_GE(largest(whilePaused), 4) << data;
  // Only the two ends are compared, so a sample in between may repeat or dip. Both must be
  // numbers, since get<double>() throws on null.
  EXPECT_GT(whilePaused.back().get<double>(), whilePaused.front().get<double>()) << data;
  EXPECT_EQ(data[1].back(), 0) << data;
}

// A server that cannot be reached stores nothing; one with "0s" keeps no
// history at all.
TEST(HistoryProcess, anUnreachableServerHasAnEmptyHistoryAndZeroKeepsNone) {
  TempDir dir;
  const unsigned short port = freePort();
  // The "0s" line follows the text of the second server and so belongs to that server's table:
  // "off" keeps no history, while "down" has the default.
  ChildProcess daemon(binary, {"-l", "127.0.0.1:" + std::to_string(port),
                               dir.write("c.toml", "Refresh = \"100ms\"\n" + downServer("down") +
                                                       downServer("off") + "History = \"0s\"\n")});
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s)) << daemon.out();
  std::this_thread::sleep_for(1s);
  const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
  const json j = get(at, "/api/v1/history/down?series=transactions,backends_active");
  // Empty columns, one for the times and one for each series asked for, and still a 200 reply. A
  // server without a history gets a 404 instead and is left out of the fleet's list.
  EXPECT_EQ(j["data"], json::parse("[[],[],[]]"));
  web::testing::Client c(at);
  EXPECT_EQ(c.request(boost::beast::http::verb::get, "/api/v1/history/off").result_int(), 404u);
  const json fleet = get(at, "/api/v1/history?series=transactions");
  ASSERT_EQ(fleet["servers"].size(), 1u);
  EXPECT_EQ(fleet["servers"][0]["name"], "down");
}

}  // namespace
}  // namespace skerry::testing
