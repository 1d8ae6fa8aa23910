/*
 * Runs the daemon with one server that cannot be reached and checks its web side from outside: a
 * failed bind, a flood of bad requests, a shutdown with open streams and the check of the Host
 * header. Requests go over real connections to a free loopback port once the daemon has logged
 * that it is running. The log is judged after the daemon has exited, with the failed connects
 * filtered out, as their number depends on timing.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/temp_dir.hpp"
#include "support/daemon.hpp"
#include "support/run_process.hpp"
#include "web/http_client.hpp"

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;

const std::string binary = SKERRY_BINARY;

// The level and message of each log line, without the failed connects that
// come whenever a cycle runs.
std::vector<std::string> messages(const std::string& log) {
  auto out = logMessages(log);
  // Skips the level, so "WARN failed to connect ..." is compared from "failed" on. In a line
  // without a space find gives npos, npos + 1 wraps to 0, and the whole line is compared.
  std::erase_if(out, [](const std::string& l) {
    return l.substr(l.find(' ') + 1).starts_with("failed to connect");
  });
  return out;
}

TEST(WebProcess, anAddressThatCannotBeBoundStopsTheCollectorsAndFails) {
  TempDir dir;
  // 99999 is above the highest port, 65535, so the bind fails whatever ports are in use on the
  // machine.
  ChildProcess daemon(binary, {"--listen", ":99999", dir.write("c.toml", downServer())});
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 1}));
  const auto lines = messages(daemon.out());
  // The collectors are already running when the listener fails, so they have to be stopped before
  // the exit with code 1; that is the fourth and last record.
  ASSERT_EQ(lines.size(), 4u) << daemon.out();
  EXPECT_EQ(lines[1], "INFO started collectors count=1");
  EXPECT_EQ(lines[2],
            "ERROR failed to start http server error=\"listen tcp: address 99999: invalid port\"");
  EXPECT_EQ(lines[3], "INFO stopped collector server=one");
}

// A flood of requests for names that no server has: the names are cut in
// the records, ten a second are written, and the count of the rest is
// written when the daemon stops soon after.
TEST(WebProcess, aFloodOfUnknownNamesIsCutAndSummedUp) {
  TempDir dir;
  const unsigned short port = freePort();
  ChildProcess daemon(
      binary, {"-l", "127.0.0.1:" + std::to_string(port), dir.write("c.toml", downServer())});
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s)) << daemon.out();
  web::testing::Client c({boost::asio::ip::make_address("127.0.0.1"), port});
  const std::string name(7000, 'n');
  // 30 requests against a limit of ten a second give 10 records and 20 suppressed. The numbers
  // hold as long as the loop finishes within one such second.
  for (int i = 0; i < 30; ++i) {
    const auto r = c.request(boost::beast::http::verb::get, "/api/v1/server/" + name,
                             {{"X-Forwarded-For", "10.1.2.3"}});
    ASSERT_EQ(r.result_int(), 404u);
  }
  // Sent right after the flood, so the count of suppressed records has to be written by the
  // shutdown.
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));

  const auto lines = messages(daemon.out());
  // The first 200 of the 7000 characters stay, followed by the full length. The address is the one
  // from X-Forwarded-For, not the loopback address the client connects from.
  const std::string cut = "ERROR http: no data for server server=\"" + std::string(200, 'n') +
                          "...(cut from 7000 bytes)\" ip=10.1.2.3";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), cut), 10) << daemon.out().substr(0, 3000);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "ERROR 20 similar records suppressed message=\"http: no data for "
                       "server\" ip=10.1.2.3"),
            1)
      << daemon.out().substr(0, 3000);
}

TEST(WebProcess, aSignalEndsOpenEventStreamsThenTheCollectors) {
  TempDir dir;
  const unsigned short port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  ChildProcess daemon(binary,
                      {"-l", listen, dir.write("c.toml", "Refresh = \"100ms\"\n" + downServer())});
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s)) << daemon.out();

  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
  std::vector<std::unique_ptr<web::testing::Client>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<web::testing::Client>(at));
    // Sent as raw text and read up to a marker, because an event stream has no end at which a
    // reply would be complete.
    streams.back()->send("GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
    // Collectors announce every 100 ms: the stream is live.
    ASSERT_TRUE(streams.back()->readUntil("data: {\"server\":\"one\"", 5s))
        << streams.back()->received();
  }

  const auto start = std::chrono::steady_clock::now();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));
  // Tighter than the 10s given to wait(): open streams must not hold up the shutdown until some
  // timeout ends them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (auto& s : streams) EXPECT_TRUE(s->closedWithin(1s));

  const auto lines = messages(daemon.out());
  ASSERT_GE(lines.size(), 3u);
  // The last three records fix the order: the web server goes down before the collector that feeds
  // its streams. Earlier records are left out of the comparison.
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"INFO shutdown request received", "INFO http server shutdown",
                                      "INFO stopped collector server=one"}))
      << daemon.out();
  // Looks in the raw output, as the leading space and the newline pin down the whole message, with
  // nothing after the address.
  EXPECT_NE(daemon.out().find(" started http server listen=" + listen + "\n"), std::string::npos);
}

// The external URL's host and loopback names are served; a name rebound to
// the daemon's address by another site is not.
TEST(WebProcess, behindAnExternalUrlOtherHostsAreMisdirected) {
  TempDir dir;
  const unsigned short port = freePort();
  ChildProcess daemon(
      binary, {"-l", "127.0.0.1:" + std::to_string(port), "-e", "https://Dash.Example.com/monitor",
               dir.write("c.toml", downServer())});
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s)) << daemon.out();
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
  // Opens a new connection for each host and returns the reply's first line. If no full line
  // comes, find gives npos and the result is whatever was received, which fails the comparison.
  const auto statusLine = [&](std::string_view host) {
    web::testing::Client c(at);
    c.send("GET /monitor/api/v1/info HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
    c.readUntil("\r\n", 5s);
    return c.received().substr(0, c.received().find("\r\n"));
  };
  // Lower case and without a port, while the option has capitals: the name is matched without
  // regard to case.
  EXPECT_EQ(statusLine("dash.example.com"), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine("localhost:" + std::to_string(port)), "HTTP/1.1 200 OK");
  // The port is right and the name is not, so it is the name that decides.
  EXPECT_EQ(statusLine("rebound.example:" + std::to_string(port)),
            "HTTP/1.1 421 Misdirected Request");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));
}

}  // namespace
}  // namespace skerry::testing
