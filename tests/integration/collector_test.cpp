/*
 * Runs whole collectors against real PostgreSQL clusters and against servers that hang, and
 * watches them from outside. A test starts collectors in a Daemon from a configuration, polls for
 * a snapshot that meets a condition, then counts texts in the log or asks the cluster about its
 * sessions. Log wording is therefore part of what is tested. Many checks compare times, so refresh
 * periods, time-outs and limits in a test depend on one another and have to be changed together.
 */
#include "collector/collector.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.hpp"
#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "pg/blocking.hpp"
#include "shell/config.hpp"
#include "support/cluster.hpp"
#include "support/fake_server.hpp"

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The event loop, blocking pool and snapshot table of the daemon, in the
// test process, with the log going to a file of the test's own.
class Daemon {
 public:
  Daemon()
      : logPath_(fs::temp_directory_path() / ("skerry-collector-" + std::to_string(::getpid()) +
                                              "-" + std::to_string(counter_++) + ".log")) {
    log::setupLog(logPath_.string(), false);
    // run() does not return while idle, because work_ counts as pending work until the destructor
    // resets it.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Daemon() {
    // The order matters. Each stop() runs on the loop threads, so they must still be running while
    // get() waits. Clearing the jthreads then joins them, and the log file goes last, when no loop
    // thread can write to it.
    for (const auto& c : started_) asio::co_spawn(ioc_, c->stop(), asio::use_future).get();
    work_.reset();
    ioc_.stop();
    threads_.clear();
    fs::remove(logPath_);
  }

  std::shared_ptr<collector> start(shell::configType cfg, size_t index = 0) {
    // Kept in a member so that it outlasts this call. A further call replaces it, so a test with
    // several collectors passes the same configuration again with another index.
    config_ = std::move(cfg);
    auto c = collector::startCollector(config_, index, rt_);
    EXPECT_TRUE(c.has_value()) << c.error().message;
    started_.push_back(*c);
    return *c;
  }

  void stop(const std::shared_ptr<collector>& c) {
    asio::co_spawn(ioc_, c->stop(), asio::use_future).get();
    // Keeps the destructor from stopping it a second time.
    std::erase(started_, c);
  }

  // Stops every collector together, as the daemon does; false when that
  // takes longer than `limit`.
  bool stopAll(std::chrono::milliseconds limit) {
    // Asking all of them first lets them wind down at the same time, so the wait below is about
    // that of the slowest and not the sum.
    for (const auto& c : started_) c->requestStop();
    // One deadline for all collectors together, not one for each.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& c : started_) {
      auto stopped = asio::co_spawn(ioc_, c->stop(), asio::use_future);
      if (stopped.wait_until(deadline) != std::future_status::ready) return false;
    }
    started_.clear();
    return true;
  }

  std::shared_ptr<const model::serverData> snapshot(const std::string& name) const {
    return table_.get(name);
  }

  // Waits for a snapshot of `name` that satisfies `pred`.
  template <class Pred>
  std::shared_ptr<const model::serverData> waitFor(const std::string& name, Pred pred,
                                                   std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looks every 20 ms, so a snapshot that is replaced between two looks can be missed;
    // conditions should hold for longer than that. Returns null on time-out, which callers have to
    // check.
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = table_.get(name);
      if (s && pred(*s)) return s;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }

  std::string log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  size_t count(std::string_view text) const {
    const std::string all = log();
    size_t n = 0;
    // Counts plain substrings anywhere in the log, including inside messages. "connected to
    // server" does not match "failed to connect to server", so the two can be counted apart.
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }

 private:
  static inline int counter_ = 0;
  fs::path logPath_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  io::Loops loops_{ioc_};
  pg::BlockingPools blocking_;
  model::SnapshotTable table_;
  // Built from the three members above, so it has to stay below them.
  Runtime rt_{loops_, blocking_, table_};
  shell::configType config_;
  std::vector<std::shared_ptr<collector>> started_;
  // Declared last so that the threads are joined before anything they use is destroyed.
  std::vector<std::jthread> threads_;
};

shell::configType oneServer(std::string connstr, std::chrono::nanoseconds refresh,
                            std::chrono::nanoseconds connectTimeout = 0ns) {
  shell::configType cfg;
  shell::configServer server;
  // The name under which tests ask for snapshots and find log records.
  server.Name = "db";
  server.ConnStr = std::move(connstr);
  server.Refresh = refresh;
  server.ConnectTimeout = connectTimeout;
  cfg.Server.push_back(server);
  return cfg;
}

class CollectorOnEveryMajor : public ::testing::TestWithParam<int> {};

TEST_P(CollectorOnEveryMajor, connectsWithItsApplicationName) {
  auto cluster = test::mustStart(GetParam());
  Daemon daemon;
  daemon.start(oneServer(cluster.connStr(), 200ms));
  auto snap = daemon.waitFor("db", [](const auto& s) { return s.Error.empty(); });
  ASSERT_TRUE(snap);
  // The next firing is planned exactly one refresh period after the fetch.
  EXPECT_EQ(snap->NextAt - snap->FetchedAt, 200ms);
  // One session means that the collector works over a single connection. A failed query gives "?",
  // which fails the comparison instead of throwing.
  EXPECT_EQ(cluster
                .value("SELECT count(*) FROM pg_stat_activity "
                       "WHERE application_name = 'sabrel_skerry'")
                .value_or("?"),
            "1");
  // Equal counts mean that every INFO record names collector.cpp as its source, right after the
  // level.
  EXPECT_EQ(daemon.count("INFO src/collector/collector.cpp:"), daemon.count("INFO "));
  EXPECT_NE(daemon.log().find("connected to server server=db refresh=200ms"), std::string::npos)
      << daemon.log();
}

INSTANTIATE_TEST_SUITE_P(majors, CollectorOnEveryMajor, ::testing::ValuesIn(test::testMajors()),
                         [](const auto& param) { return "pg" + std::to_string(param.param); });

int newestMajor() {
  // Takes the last entry, so the list must be ascending and not empty.
  return test::testMajors().back();
}

TEST(Collector, keepsTheApplicationNameOfTheConnectionString) {
  auto cluster = test::mustStart(newestMajor());
  Daemon daemon;
  // A name given in the connection string has to win over the collector's own.
  daemon.start(oneServer(cluster.connStr() + " application_name=mine", 200ms));
  ASSERT_TRUE(daemon.waitFor("db", [](const auto& s) { return s.Error.empty(); }));
  EXPECT_EQ(cluster.value("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'mine'")
                .value_or("?"),
            "1");
}

TEST(Collector, publishesAnErrorSnapshotEveryCycleUntilTheServerComesUp) {
  auto cluster = test::mustStart(newestMajor());
  // Stopped before the collector starts, so that its first connect already fails.
  ASSERT_TRUE(cluster.stop());
  Daemon daemon;
  daemon.start(oneServer(cluster.connStr(), 100ms));
  auto down = daemon.waitFor("db", [](const auto& s) { return !s.Error.empty(); });
  ASSERT_TRUE(down);
  EXPECT_EQ(down->NextAt - down->FetchedAt, 100ms);
  // A failed cycle publishes only what it knows: no version and an absent list, not an empty one.
  EXPECT_TRUE(down->Version.empty());
  EXPECT_FALSE(down->WSRS.has_value());
  // One ERROR record per cycle, each with its own snapshot.
  const auto first = down->FetchedAt;
  // At 100 ms a cycle, a snapshot 300 ms after the first comes about three cycles later, which is
  // why at least three errors are expected below.
  ASSERT_TRUE(daemon.waitFor("db", [&](const auto& s) { return s.FetchedAt >= first + 300ms; }));
  const size_t errors = daemon.count("ERROR ");
  EXPECT_GE(errors, 3u);
  // Every ERROR record must be the failed connect, with nothing else logged at that level.
  EXPECT_EQ(errors, daemon.count("failed to connect to server server=db error="));

  ASSERT_TRUE(cluster.restart());
  ASSERT_TRUE(daemon.waitFor("db", [](const auto& s) { return s.Error.empty(); }));
  EXPECT_EQ(daemon.count("connected to server server=db"), 1u);
}

TEST(Collector, replacesAConnectionThatTheServerEndedWithinOneCycle) {
  auto cluster = test::mustStart(newestMajor());
  Daemon daemon;
  daemon.start(oneServer(cluster.connStr(), 300ms));
  ASSERT_TRUE(daemon.waitFor("db", [](const auto& s) { return s.Error.empty(); }));
  const std::string pidQuery =
      "SELECT pid FROM pg_stat_activity WHERE application_name = 'sabrel_skerry'";
  const auto before = cluster.value(pidQuery);
  ASSERT_TRUE(before.has_value());
  // Ends the collector's session from the server side; the client learns of it only when it next
  // uses or checks the connection.
  ASSERT_TRUE(cluster.exec("SELECT pg_terminate_backend(" + *before + ")"));

  // Requires a session with another process ID and exactly one of them, so neither the old session
  // nor a second new one can satisfy it.
  ASSERT_TRUE(
      cluster.waitUntil("SELECT count(*) = 1 FROM pg_stat_activity WHERE application_name "
                        "= 'sabrel_skerry' AND pid <> " +
                        *before));
  // The new backend shows in pg_stat_activity a moment before the collector logs its connect.
  for (int i = 0; i < 100 && daemon.count("connected to server") < 2; ++i) {
    // At most 100 looks 50 ms apart, so 5 s; after that the check below fails with the count
    // reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(daemon.count("connected to server"), 2u);
  EXPECT_EQ(daemon.count("failed to connect"), 0u);
  const auto log = daemon.log();
  // Either message is right, depending on whether the loss is noticed before the ping or by it.
  EXPECT_TRUE(log.find("connection is closed, will reconnect server=db") != std::string::npos ||
              log.find("connection ping failed, will try to reconnect server=db") !=
                  std::string::npos)
      << log;
  // The cycle that noticed it reconnected, so no snapshot carries an error.
  auto snap = daemon.snapshot("db");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Error, "");
}

// A server that accepts connections and never answers: only its own
// collector waits, and only until the connect time-out.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one, which getsockname() reads back
    // below. Nothing calls accept(): the kernel completes the TCP connection from the listen
    // queue, and the client then waits for an answer.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Collector, aHangingServerCostsOnlyItsOwnCollectorTheConnectTimeout) {
  auto cluster = test::mustStart(newestMajor());
  SilentServer silent;
  shell::configType cfg;
  cfg.Refresh = 200ms;
  cfg.Server.push_back(
      {.Name = "hang",
       .ConnStr = "host=127.0.0.1 user=x dbname=x port=" + std::to_string(silent.port()),
       .ConnectTimeout = 1s,
       .Tags = {}});
  cfg.Server.push_back({.Name = "db", .ConnStr = cluster.connStr(), .Tags = {}});
  Daemon daemon;
  daemon.start(cfg, 0);
  daemon.start(cfg, 1);

  // The time-out is 1 s, so 5 s leaves ample room, and a collector that waits without limit still
  // fails the test.
  auto hang = daemon.waitFor(
      "hang", [](const auto& s) { return !s.Error.empty(); }, 5s);
  ASSERT_TRUE(hang);
  EXPECT_EQ(hang->Error, "connect timed out after 1s");
  // Meanwhile the other collector kept its 200 ms rhythm.
  auto db = daemon.snapshot("db");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Error, "");
  // The fetch time of "hang" dates from before its 1 s wait. A collector on a 200 ms cycle should
  // have a snapshot from about 800 ms later or more by now; 600 ms leaves room for a slow machine.
  // One held up by the other server would not get there.
  EXPECT_GT(db->FetchedAt, hang->FetchedAt + 600ms);
}

// Whatever the time-outs, a stop abandons what the cycle waits for: a
// connect that the server never answers, a statement that never ends. The
// statement is cancelled on the server, best effort.
TEST(Collector, aStopAbandonsTheConnectOrStatementInProgress) {
  SilentServer silent;
  test::FakeServer stuck(test::FakeServer::Mode::hangStatements);
  shell::configType cfg;
  // Far longer than the test may take, so that only the stop can end either wait.
  cfg.ConnectTimeout = 5min;
  cfg.QueryTimeout = 5min;
  cfg.Server.push_back(
      {.Name = "silent",
       .ConnStr = "host=127.0.0.1 user=x dbname=x port=" + std::to_string(silent.port()),
       .Tags = {}});
  cfg.Server.push_back({.Name = "stuck", .ConnStr = stuck.connStr(), .Tags = {}});
  Daemon daemon;
  daemon.start(cfg, 0);
  daemon.start(cfg, 1);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits on the log and not on a snapshot, because this server never finishes a statement and the
  // first cycle may publish nothing.
  while (daemon.count("connected to server server=stuck") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(daemon.count("connected to server server=stuck"), 1u) << daemon.log();
  // Gives the collector time to send its first statement after logging the connect, so that the
  // stop finds it waiting for a result.
  std::this_thread::sleep_for(200ms);

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon.stopAll(20s));
  // The limit of 20 s above lets a slow stop finish, so that this check can report it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(daemon.count("stopped collector"), 2u);
  // An abandoned wait is no failure of the server's.
  EXPECT_EQ(daemon.count("WARN "), 0u) << daemon.log();
  EXPECT_EQ(daemon.count("ERROR "), 0u) << daemon.log();
  // The cancel request travels on a connection of its own and may arrive after the collector has
  // stopped, so the test waits for it, up to 10 s from the stop.
  while (stuck.cancelRequests() == 0 && std::chrono::steady_clock::now() < before + 10s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(stuck.cancelRequests(), 1);
}

TEST(Collector, stopsWithoutEverHavingConnected) {
  Daemon daemon;
  // With nothing listening on port 1 the connect fails at once, and the 10 s period means that the
  // stop arrives while the collector waits for its next cycle.
  auto c = daemon.start(oneServer("host=127.0.0.1 port=1 user=x dbname=x", 10s));
  ASSERT_TRUE(daemon.waitFor("db", [](const auto& s) { return !s.Error.empty(); }));
  daemon.stop(c);
  EXPECT_EQ(daemon.count("stopped collector server=db"), 1u);
  // There never was a connection, so the stop must not try to close one and log a failure.
  EXPECT_EQ(daemon.count("failed to close"), 0u);
}

TEST(Collector, rejectsAConnectionStringThatLibpqCannotParse) {
  // No thread runs this loop, so the refusal has to come from startCollector itself, before any
  // work on the loop is needed.
  asio::io_context ioc;
  io::Loops loops(ioc);
  pg::BlockingPools blocking;
  model::SnapshotTable table;
  Runtime rt{loops, blocking, table};
  // "%zz" is no valid percent encoding, so libpq refuses the text while parsing it.
  const auto cfg = oneServer("postgresql://u:hunter2%zz@h/db", 1s);
  auto c = collector::startCollector(cfg, 0, rt);
  ASSERT_FALSE(c.has_value());
  // The faulty token is masked, because libpq would quote it and it holds the password here.
  EXPECT_EQ(c.error().message,
            "invalid connection string for server db: invalid percent-encoded token: \"xxxxx\"");
}

}  // namespace
}  // namespace skerry::collector
