#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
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
using web::testing::Client;
using tcp = boost::asio::ip::tcp;

const std::string binary = SKERRY_BINARY;
// Split so that this file's own text is no match in a log line.
const std::string marker = std::string("customer-") + "4111-1111";

// One session idle in a transaction that holds a lock, its last statement
// carrying the marker, and a second one waiting for that lock in a long
// pg_sleep that carries it too: both lists that show query texts have one.
class MarkedSessions {
 public:
  explicit MarkedSessions(const test::Cluster& cluster)
      : holder_(test::mustOpen(cluster.connStr())), waiter_(test::mustOpen(cluster.connStr())) {
    EXPECT_TRUE(cluster.exec("CREATE TABLE IF NOT EXISTS marked (v int)"));
    EXPECT_TRUE(holder_.exec("BEGIN; LOCK TABLE marked; SELECT pg_sleep(0.01), '" + marker + "'"));
    const std::string wait = "SELECT pg_sleep(600), '" + marker + "' FROM marked";
    EXPECT_EQ(PQsendQuery(waiter_.native(), wait.c_str()), 1);
    EXPECT_TRUE(
        cluster.waitUntil("SELECT EXISTS (SELECT FROM pg_locks WHERE relation = 'marked'::regclass "
                          "AND NOT granted)"));
  }
  ~MarkedSessions() {
    PGcancel* cancel = PQgetCancel(waiter_.native());
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
    while (PGresult* r = PQgetResult(waiter_.native())) PQclear(r);
  }

 private:
  test::Session holder_;
  test::Session waiter_;
};

struct Replies {
  std::string all;  // every body read, one after another
  std::string idle, blocked;
};

// Waits for both lists to hold a backend, then reads every route and a
// while of the event stream.
Replies readEverything(const tcp::endpoint& at) {
  Replies out;
  Client c(at);
  const auto get = [&](const std::string& target) {
    const auto r = c.request(http::verb::get, target);
    out.all += r.body();
    return std::string(r.body());
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    out.idle = get("/api/v1/server/db/client_bes_idling_in_tx");
    out.blocked = get("/api/v1/server/db/client_bes_blocked");
    if (out.idle.find("\"pid\"") != std::string::npos &&
        out.blocked.find("\"pid\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }
  for (const char* target :
       {"/", "/api/v1/info", "/api/v1/servers", "/api/v1/server/db", "/metrics"}) {
    get(target);
  }
  Client events(at);
  events.send("GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  events.readUntil("never", 1500ms);
  out.all += events.received();
  return out;
}

TEST(HideQueriesProcess, aMarkedQueryNeverLeavesTheServer) {
  auto cluster = test::mustStart(test::testMajors().front());
  MarkedSessions sessions(cluster);
  TempDir dir;
  const auto config = [&](const std::string& top) {
    return top + "Refresh = \"200ms\"\n[[Server]]\nName = \"db\"\nConnStr = \"" +
           cluster.connStr() + "\"\n";
  };
  const unsigned short port = freePort();
  const tcp::endpoint at{boost::asio::ip::make_address("127.0.0.1"), port};

  {
    ChildProcess daemon(binary, {"-d", "-l", "127.0.0.1:" + std::to_string(port),
                                 dir.write("hidden.toml", config("HideQueries = true\n"))});
    ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s)) << daemon.out();
    const Replies r = readEverything(at);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));
    EXPECT_NE(r.idle.find(R"x("query":"(hidden)")x"), std::string::npos) << r.idle;
    EXPECT_NE(r.blocked.find(R"x("query":"(hidden)")x"), std::string::npos) << r.blocked;
    EXPECT_EQ(r.all.find(marker), std::string::npos) << r.all.substr(0, 4000);
    EXPECT_EQ(daemon.out().find(marker), std::string::npos) << daemon.out();
  }
  // The same without the setting shows the texts: the replies above would
  // have held the marker.
  {
    ChildProcess daemon(
        binary, {"-l", "127.0.0.1:" + std::to_string(port), dir.write("shown.toml", config(""))});
    ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s)) << daemon.out();
    const Replies r = readEverything(at);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));
    EXPECT_NE(r.idle.find(marker), std::string::npos) << r.idle;
    EXPECT_NE(r.blocked.find(marker), std::string::npos) << r.blocked;
  }
}

}  // namespace
}  // namespace skerry::testing
