// The daemon under a low open-files limit: at the cap a newcomer takes the
// place of the longest idle connection, or is answered 503 when every
// connection is busy, one address holds no more than its share, and the
// collectors keep the descriptors they need to reconnect.
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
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
using web::testing::Client;
using tcp = boost::asio::ip::tcp;

const std::string binary = SKERRY_BINARY;

// Sends a request for `target` on a kept-alive connection and waits for the
// reply's headers; false when the server closed the connection or refused.
bool answered(Client& c, const std::string& target) {
  c.clearReceived();
  boost::system::error_code ec;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(c.socket(), boost::asio::buffer(request), ec);
  return !ec && c.readUntil("\r\n\r\n", 5s) && c.received().starts_with("HTTP/1.1 200");
}

// Whether the connection read the refusal and its end, not a reset.
bool refused(Client& c) {
  const bool ended = c.closedWithin(5s);
  const std::string& r = c.received();
  return ended && r.starts_with("HTTP/1.1 503 Service Unavailable\r\n") &&
         r.find("\r\nRetry-After: 5\r\n") != std::string::npos &&
         r.ends_with("\r\n\r\n503 Service Unavailable\n");
}

// A client connecting from 127.0.0.<host>, another address of the loopback.
std::unique_ptr<Client> from(const tcp::endpoint& at, int host) {
  return std::make_unique<Client>(at,
                                  boost::asio::ip::make_address("127.0.0." + std::to_string(host)));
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

TEST(ConnectionCapProcess, evictsIdleRefusesBusyAndCollectorsStillReconnect) {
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

  // One address is served up to its share, idle connections or not.
  std::vector<std::unique_ptr<Client>> held;
  for (;;) {
    auto c = from(at, 1);
    if (!answered(*c, "/api/v1/info")) {
      EXPECT_TRUE(refused(*c)) << c->received();
      break;
    }
    held.push_back(std::move(c));
    ASSERT_LT(held.size(), 100u) << "no share under an open-files limit of 100";
  }
  const size_t share = held.size();
  ASSERT_GE(share, 4u);

  // Other addresses fill the cap with idle connections; past it, each
  // newcomer is served and the longest idle connection closed.
  size_t cap = 0;
  for (int host = 2; cap == 0; ++host) {
    ASSERT_LT(host, 30) << "no cap under an open-files limit of 100";
    for (size_t i = 0; i < share && cap == 0; ++i) {
      auto c = from(at, host);
      ASSERT_TRUE(answered(*c, "/api/v1/info")) << held.size();
      if (held.front()->closedWithin(200ms)) cap = held.size();
      held.push_back(std::move(c));
    }
  }
  held.erase(held.begin());
  EXPECT_TRUE(answered(*held.front(), "/api/v1/info"));

  // Every connection busy with a request begun: newcomers get 503, from an
  // address of their own as from one that holds connections.
  for (auto& c : held) c->send("GET /api/v1/info HTTP/1.1\r\n");
  // Time for the daemon to read every begun request; a loaded machine under a sanitizer has
  // taken more than 300 ms, and a connection not yet read counts as idle and is closed.
  std::this_thread::sleep_for(1500ms);
  for (const int host : {40, 41, 1}) {
    auto extra = from(at, host);
    extra->send("GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(refused(*extra)) << host << ": " << extra->received();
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
  // The busy ones finish their requests.
  for (auto& c : held) {
    c->clearReceived();
    c->send("Host: x\r\n\r\n");
    EXPECT_TRUE(c->readUntil("HTTP/1.1 200 OK\r\n", 5s)) << c->received();
  }

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));
  const std::string& log = daemon.out();
  EXPECT_EQ(count(log, "too many http connections, closing new ones"), 1u) << log;
  EXPECT_EQ(count(log, "limit=" + std::to_string(cap) + " closed=1\n"), 1u) << log;
  EXPECT_EQ(count(log, "too many http connections from one address, closing new ones"), 1u) << log;
  EXPECT_EQ(count(log, "limit=" + std::to_string(share) + " closed=1 ip=127.0.0.1\n"), 1u) << log;
}

}  // namespace
}  // namespace skerry::testing
