/*
 * Runs the daemon binary as a child process and checks how it reacts to SIGHUP after its config
 * file, kept in a temporary directory, has been rewritten or its log file renamed. A test writes
 * the file, starts the daemon, changes the file, then sends the signal and waits for a log record
 * or a served server before it asserts, because a signal returns before the daemon has acted on
 * it. The effects are read over HTTP, and in the first test also from the backends the database
 * cluster reports. Counts of log records are taken after SIGTERM and a wait for the exit, when no
 * more records can come.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/temp_dir.hpp"
#include "support/cluster.hpp"
#include "support/daemon.hpp"
#include "support/run_process.hpp"
#include "web/http_client.hpp"

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

const std::string binary = SKERRY_BINARY;

// Builds one TOML table. `extra` lands inside the same table, so it must be whole lines ending in
// a newline; otherwise the next server's header would be glued to it. Top-level keys such as
// Refresh have to come before the first server, since TOML would otherwise count them as part of
// that table.
std::string server(const std::string& name, const std::string& connStr,
                   const std::string& extra = "") {
  return "[[Server]]\nName = \"" + name + "\"\nConnStr = \"" + connStr + "\"\n" + extra;
}

// No PostgreSQL is expected on this port. The tests still expect a server with this string to be
// served with status 200, which lets most of the reload checks do without a cluster.
const std::string nowhere = "host=127.0.0.1 port=1 user=x dbname=x";
const std::string nowhereElse = "host=127.0.0.1 port=2 user=x dbname=x";

// A file that does not exist yet reads as an empty string, so callers can poll a path before the
// daemon has created it.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Matches by prefix, so a search may stop before the fields that vary: "INFO stopped collector
// server=" counts the stops of all servers together.
size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::ranges::count_if(lines, [&](const auto& l) { return l.starts_with(prefix); });
}

class Daemon {
 public:
  Daemon(const std::string& cfg, std::vector<std::string> extra = {})
      : port_(freePort()), child_(binary, args(cfg, std::move(extra))) {}

  ChildProcess& child() { return child_; }
  unsigned short port() const { return port_; }

  web::testing::Reply get(const std::string& target) {
    web::testing::Client c({boost::asio::ip::make_address("127.0.0.1"), port_});
    return c.request(http::verb::get, target);
  }

  // Waits until the server's snapshot is served, or the time is up.
  bool served(const std::string& name, std::chrono::milliseconds timeout = 10s) {
    // The deadline is checked between requests and does not cut one short, so a slow reply can
    // make the wait longer than `timeout`.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (get("/api/v1/server/" + name).result_int() == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::vector<std::string> args(const std::string& cfg, std::vector<std::string> extra) const {
    std::vector<std::string> a = {"-l", "127.0.0.1:" + std::to_string(port_)};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(cfg);
    return a;
  }

  // Must stay declared before child_. Members are initialised in this order, and args() reads
  // port_ while child_ is being constructed.
  unsigned short port_;
  ChildProcess child_;
};

// The backends of the daemon's connections to the cluster, but for those of one application.
std::vector<std::string> daemonBackends(const test::Cluster& cluster,
                                        const std::string& notOf = "") {
  // pg_backend_pid() leaves out the connection that runs this query, and the backend type leaves
  // out the cluster's own workers. With `notOf` empty the last condition becomes application_name
  // <> '', which drops connections without a name, so the daemon's are counted because they carry
  // one.
  auto rows = cluster.exec(
      "SELECT pid::text FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> "
      "pg_backend_pid() AND application_name <> '" +
      notOf + "' ORDER BY pid");
  std::vector<std::string> pids;
  // A failed query yields an empty list, which the callers' size assertions turn into a test
  // failure.
  if (rows) {
    for (const auto& r : *rows) pids.push_back(r.at(0));
  }
  return pids;
}

TEST(Reload, startsAddedStopsRemovedRestartsChangedAndLeavesTheRestAlone) {
  auto cluster = test::mustStart(test::testMajors().front());
  TempDir dir;
  const auto kept = server("kept", cluster.connStr(), "Tags = [\"a\"]\n");
  const auto cfg = dir.write("c.toml", "Refresh = \"200ms\"\n" + kept + server("gone", nowhere) +
                                           server("moved", cluster.connStr()));
  Daemon daemon(cfg);
  ASSERT_TRUE(daemon.child().waitFor("connected to server server=kept", 10s))
      << daemon.child().out();
  ASSERT_TRUE(daemon.served("gone"));
  ASSERT_TRUE(daemon.served("kept"));
  // Both real servers have a past to keep: points of earlier seconds in their histories.
  const auto historyHolds = [&](const std::string& name, const std::string& part) {
    return daemon.get("/api/v1/history/" + name + "?series=backends_active").body().find(part) !=
           std::string::npos;
  };
  // At a refresh of 200ms this is about twelve cycles, and it crosses at least two full seconds.
  std::this_thread::sleep_for(2500ms);
  // The marker is 9 characters long, so at + 9 is the first character of the oldest point, and the
  // ten characters from there identify it. Searching later for "[[" plus this text succeeds if
  // that point still opens the series. A body without the marker gives an empty string; the size
  // assertions below stop the test then, as a bare "[[" would match nearly anything.
  const auto early = [&](const std::string& name) {
    const auto body = daemon.get("/api/v1/history/" + name + "?series=backends_active").body();
    const auto at = body.find("\"data\":[[");
    return at == std::string::npos ? std::string() : body.substr(at + 9, 10);
  };
  const std::string keptSince = early("kept");
  const std::string movedSince = early("moved");
  ASSERT_EQ(keptSince.size(), 10u) << daemon.get("/api/v1/history/kept").body();
  ASSERT_EQ(movedSince.size(), 10u);
  const auto backendsBefore = daemonBackends(cluster);
  // One backend each for kept and moved; gone has no database to connect to.
  ASSERT_EQ(backendsBefore.size(), 2u);

  // Four cases in one reload: kept gets another tag, moved another connection string, gone is
  // dropped and new appears. The log is expected to say added=1 removed=1 changed=1, so a change
  // of tags alone does not count as changed and must not restart the collector.
  dir.write("c.toml", "Refresh = \"200ms\"\n" +
                          server("kept", cluster.connStr(), "Tags = [\"a\", \"b\"]\n") +
                          server("moved", cluster.connStr() + " application_name=moved") +
                          server("new", nowhere));
  daemon.child().signal(SIGHUP);
  ASSERT_TRUE(daemon.child().waitFor("configuration reloaded", 10s)) << daemon.child().out();
  ASSERT_TRUE(daemon.served("new"));
  EXPECT_EQ(daemon.get("/api/v1/server/gone").result_int(), 404u);
  const auto info = daemon.get("/api/v1/info").body();
  // The new tag must show although the collector of kept was not restarted.
  EXPECT_NE(info.find(R"("b":["kept"])"), std::string::npos) << info;
  EXPECT_EQ(info.find(R"("gone")"), std::string::npos) << info;
  EXPECT_EQ(daemon.get("/metrics").body().find("server=\"gone\""), std::string::npos);
  const auto sd = daemon.get("/api/v1/sd").body();
  EXPECT_EQ(sd.find(R"("gone")"), std::string::npos) << sd;
  EXPECT_NE(sd.find(R"("server":"new")"), std::string::npos) << sd;
  EXPECT_EQ(daemon.get("/api/v1/health/gone").result_int(), 404u);
  EXPECT_EQ(daemon.get("/api/v1/health/new").result_int(), 200u);
  // The untouched collector kept its connection and goes on collecting; both real servers
  // kept their histories, the one that reconnected included.
  EXPECT_TRUE(historyHolds("kept", "[[" + keptSince));
  EXPECT_TRUE(historyHolds("moved", "[[" + movedSince));
  EXPECT_EQ(daemon.get("/api/v1/history/gone").result_int(), 404u);
  // Leaving out the application name given to moved removes its new connection and leaves that of
  // kept. Its pid must be one of those seen before the reload, since a reconnect would have
  // brought a new backend with another pid.
  const auto untouched = daemonBackends(cluster, "moved");
  ASSERT_EQ(untouched.size(), 1u);
  EXPECT_TRUE(std::ranges::find(backendsBefore, untouched.front()) != backendsBefore.end());
  const auto before = daemon.get("/api/v1/server/kept").body();
  // Three refresh intervals, so a collector that is still running has replaced its snapshot.
  std::this_thread::sleep_for(600ms);
  EXPECT_NE(daemon.get("/api/v1/server/kept").body(), before);

  daemon.child().signal(SIGTERM);
  EXPECT_EQ(daemon.child().wait(10s), (ExitStatus{.code = 0}));
  const auto lines = logMessages(daemon.child().out());
  EXPECT_EQ(count(lines, "INFO configuration reloaded added=1 removed=1 changed=1 servers=3"), 1u)
      << daemon.child().out();
  // One connect record over the daemon's whole life: the reload did not make kept connect again.
  EXPECT_EQ(count(lines, "INFO connected to server server=kept"), 1u);
  // Stopped once at the reload, and each of the three at the end.
  EXPECT_EQ(count(lines, "INFO stopped collector server=gone"), 1u);
  EXPECT_EQ(count(lines, "INFO stopped collector server=moved"), 2u);
  EXPECT_EQ(count(lines, "INFO stopped collector server=kept"), 1u);
}

TEST(Reload, aFileThatIsNotValidLeavesTheRunningConfiguration) {
  TempDir dir;
  const auto cfg = dir.write("c.toml", "Refresh = \"200ms\"\n" + server("one", nowhere));
  Daemon daemon(cfg);
  ASSERT_TRUE(daemon.child().waitFor("sabrel-skerry is running", 10s));
  ASSERT_TRUE(daemon.served("one"));
  // The table for server two is well formed; the refresh of 1ms is what gets the file refused.
  // Server two must then stay unknown, as a file is taken whole or not at all.
  dir.write("c.toml", "Refresh = \"1ms\"\n" + server("two", nowhere));
  daemon.child().signal(SIGHUP);
  ASSERT_TRUE(daemon.child().waitFor("failed to reload configuration", 10s));
  EXPECT_EQ(daemon.get("/api/v1/server/one").result_int(), 200u);
  EXPECT_EQ(daemon.get("/api/v1/server/two").result_int(), 404u);
  daemon.child().signal(SIGTERM);
  EXPECT_EQ(daemon.child().wait(10s), (ExitStatus{.code = 0}));
  const auto lines = logMessages(daemon.child().out());
  // The prefix ends where the reason begins, so the test does not depend on its wording.
  EXPECT_EQ(count(lines,
                  "ERROR failed to reload configuration, keeping the running one "
                  "config_file=" +
                      cfg + " error=\"invalid config file " + cfg + ": "),
            1u)
      << daemon.child().out();
  EXPECT_EQ(count(lines, "INFO configuration reloaded"), 0u);
}

// Signals back to back: a pending SIGHUP is not queued twice, so two may make one reload; the
// file's servers are there either way, and a reload finds nothing more to do.
TEST(Reload, signalsInQuickSuccessionLeaveTheFilesServers) {
  TempDir dir;
  const auto cfg = dir.write("c.toml", server("one", nowhere));
  Daemon daemon(cfg);
  ASSERT_TRUE(daemon.child().waitFor("sabrel-skerry is running", 10s));
  dir.write("c.toml", server("one", nowhere) + server("two", nowhere));
  daemon.child().signal(SIGHUP);
  daemon.child().signal(SIGHUP);
  ASSERT_TRUE(daemon.served("two"));
  ASSERT_TRUE(daemon.child().waitFor("configuration reloaded", 10s));
  // If the first two signals were merged, no reload without changes has happened yet; this one
  // makes sure of it. If they were not, the second has already logged one, and the count of
  // added=1 below is 1 in both cases.
  daemon.child().signal(SIGHUP);
  ASSERT_TRUE(daemon.child().waitFor("added=0 removed=0 changed=0", 10s)) << daemon.child().out();
  EXPECT_EQ(daemon.get("/api/v1/server/one").result_int(), 200u);
  daemon.child().signal(SIGTERM);
  EXPECT_EQ(daemon.child().wait(10s), (ExitStatus{.code = 0}));
  const auto lines = logMessages(daemon.child().out());
  EXPECT_EQ(count(lines, "INFO configuration reloaded added=1 removed=0 changed=0"), 1u)
      << daemon.child().out();
  // One stop each for one and two, at the exit: none of the reloads restarted a collector.
  EXPECT_EQ(count(lines, "INFO stopped collector server="), 2u);
}

// A log rotated by renaming: after the signal, records go to a new file at the path.
TEST(Reload, reopensARenamedLogFile) {
  TempDir dir;
  const auto cfg = dir.write("c.toml", server("one", nowhere));
  const auto log = dir.path() / "daemon.log";
  Daemon daemon(cfg, {"--logfile", log.string()});
  // One deadline serves both loops: the first may take 10s, and the second runs until 20s after
  // this point. A loop that runs out of time just ends, and the assertions after it report the
  // failure.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (readFile(log).find("sabrel-skerry is running") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(readFile(log).find("sabrel-skerry is running"), std::string::npos);
  // An open file follows its rename, so until the daemon opens the path again its records still go
  // to daemon.log.1. The rename has to come before the signal, or the daemon would reopen the old
  // file.
  std::filesystem::rename(log, dir.path() / "daemon.log.1");
  daemon.child().signal(SIGHUP);
  while (readFile(log).find("configuration reloaded") == std::string::npos &&
         std::chrono::steady_clock::now() < end + 10s) {
    std::this_thread::sleep_for(20ms);
  }
  daemon.child().signal(SIGTERM);
  EXPECT_EQ(daemon.child().wait(10s), (ExitStatus{.code = 0}));
  const auto rotated = readFile(dir.path() / "daemon.log.1");
  const auto fresh = readFile(log);
  EXPECT_NE(rotated.find("sabrel-skerry is running"), std::string::npos);
  // The reload's own record must already be in the new file, so the log is reopened before that
  // record is written.
  EXPECT_EQ(rotated.find("configuration reloaded"), std::string::npos) << rotated;
  EXPECT_EQ(fresh.find("sabrel-skerry starting"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("configuration reloaded"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("stopped collector server=one"), std::string::npos) << fresh;
}

}  // namespace
}  // namespace skerry::testing
