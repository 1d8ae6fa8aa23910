// The daemon under a low open-files limit: HTTP connections past the cap are
// closed at once with one WARN record per burst, while the collectors keep
// the descriptors they need to reconnect.
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run_process.hpp"
#include "shell/temp_dir.hpp"
#include "support/cluster.hpp"
#include "web/http_client.hpp"

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;
using web::testing::Client;
using tcp = boost::asio::ip::tcp;

const std::string binary = SKERRY_BINARY;

unsigned short freePort() {
  boost::asio::io_context ioc;
  tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Sends a request for `target` on a kept-alive connection and waits for the
// reply's headers; false when the server closed the connection instead.
bool answered(Client& c, const std::string& target) {
  c.clearReceived();
  boost::system::error_code ec;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(c.socket(), boost::asio::buffer(request), ec);
  return !ec && c.readUntil("\r\n\r\n", 5s) && c.received().starts_with("HTTP/1.1 200");
}

// The snapshot of one server, read over a connection of its own.
nlohmann::json snapshot(const tcp::endpoint& at, const std::string& name) {
  Client c(at);
  const auto reply = c.request(boost::beast::http::verb::get, "/api/v1/server/" + name);
  if (reply.result() != boost::beast::http::status::ok) return nullptr;
  return nlohmann::json::parse(reply.body());
}

// Waits until the server's snapshot is a new one (another fetched_at than
// `after`) that carries data and no error; returns its fetched_at.
std::string awaitHealthySnapshot(const tcp::endpoint& at, const std::string& name,
                                 const std::string& after) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto s = snapshot(at, name);
    if (s.is_object() && !s.contains("error") && s.value("version_num", 0) > 0 &&
        s.value("fetched_at", "") != after)
      return s.value("fetched_at", "");
    std::this_thread::sleep_for(200ms);
  }
  return {};
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ConnectionCapProcess, refusesPastTheCapAndCollectorsStillReconnect) {
  auto one = test::mustStart(test::testMajors().front());
  auto two = test::mustStart(test::testMajors().front());
  TempDir dir;
  const std::string config =
      "Refresh = \"1s\"\nConnectTimeout = \"3s\"\n"
      "[[Server]]\nName = \"one\"\nConnStr = \"" +
      one.connStr() +
      "\"\n"
      "[[Server]]\nName = \"two\"\nConnStr = \"" +
      two.connStr() + "\"\n";
  const unsigned short port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // A hard limit too, which the daemon cannot lift: its cap comes out small.
  ChildProcess daemon("/usr/bin/prlimit",
                      {"--nofile=100:100", binary, "-l", listen, dir.write("c.toml", config)});
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s)) << daemon.out();
  const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
  ASSERT_FALSE(awaitHealthySnapshot(at, "one", "").empty());
  ASSERT_FALSE(awaitHealthySnapshot(at, "two", "").empty());

  // Up to the cap every connection is served and stays open; the first one
  // past it is closed at once.
  std::vector<std::unique_ptr<Client>> held;
  for (;;) {
    auto c = std::make_unique<Client>(at);
    if (!answered(*c, "/api/v1/info")) break;
    held.push_back(std::move(c));
    ASSERT_LT(held.size(), 100u) << "no cap under an open-files limit of 100";
  }
  ASSERT_GE(held.size(), 16u);
  for (int i = 0; i < 3; ++i) {
    Client extra(at);
    EXPECT_FALSE(answered(extra, "/api/v1/info"));
  }

  ASSERT_TRUE(one.restart());
  ASSERT_TRUE(two.restart());
  // Room for the readers below; the rest stay held.
  held.pop_back();
  held.pop_back();
  for (const auto& [name, cluster] : {std::pair{"one", &one}, std::pair{"two", &two}}) {
    const auto seen = snapshot(at, name).value("fetched_at", "");
    EXPECT_FALSE(awaitHealthySnapshot(at, name, seen).empty()) << name << "\n" << daemon.out();
    // The collector's session is one with the restarted server.
    EXPECT_EQ(cluster
                  ->value("SELECT count(*) FROM pg_stat_activity "
                          "WHERE application_name = 'sabrel_skerry'")
                  .value_or("query failed"),
              "1")
        << name;
  }
  for (auto& c : held) EXPECT_TRUE(answered(*c, "/api/v1/info"));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));
  const std::string& log = daemon.out();
  EXPECT_EQ(count(log, "too many http connections, closing new ones"), 1u) << log;
  EXPECT_EQ(count(log, "limit=" + std::to_string(held.size() + 2) + " closed=1"), 1u) << log;
}

}  // namespace
}  // namespace skerry::testing
