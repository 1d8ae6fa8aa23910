#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/shard.hpp"
#include "shell/temp_dir.hpp"
#include "support/cluster.hpp"
#include "support/daemon.hpp"
#include "support/run_process.hpp"
#include "web/http_client.hpp"

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using web::testing::tcp;

const std::string openMetricsAccept =
    "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5";

tcp::endpoint local(unsigned short port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// The body of a 200 reply, or nothing while the server is not there yet.
std::optional<std::string> tryGet(unsigned short port, const std::string& target,
                                  const web::testing::Headers& headers = {}) {
  try {
    auto reply = web::testing::get(local(port), target, headers);
    if (reply.result() != boost::beast::http::status::ok) return std::nullopt;
    return reply.body();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string urlEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

template <class Check>
bool eventually(Check check, std::chrono::seconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

void run(test::Cluster& cluster, std::string_view sql) {
  auto rows = cluster.exec(sql);
  ASSERT_TRUE(rows) << sql << ": " << rows.error().message;
}

// A primary with a standby on a slot, a subscriber of the primary, and a
// server that is down, watched by the daemon; Prometheus scrapes it.
class PrometheusScrape : public ::testing::Test {
 protected:
  void SetUp() override {
    const int major = test::testMajors().back();
    primary = test::mustStart(major);
    run(*primary,
        "CREATE TABLE items (id int PRIMARY KEY); CREATE PUBLICATION pub FOR TABLE items");
    run(*primary, "SELECT pg_create_physical_replication_slot('standby_slot')");
    auto s = primary->startStandby({"primary_slot_name=standby_slot"});
    ASSERT_TRUE(s) << s.error().message;
    standby = std::move(*s);
    subscriber = test::mustStart(major);
    run(*subscriber, "CREATE TABLE items (id int PRIMARY KEY)");
    run(*subscriber, fmt::format("CREATE SUBSCRIPTION sub CONNECTION '{}' PUBLICATION pub",
                                 primary->tcpConnStr()));

    const std::string config = fmt::format(
        "Refresh = \"1s\"\n"
        "[[Server]]\nName = \"primary\"\nConnStr = \"{}\"\nTags = [\"prod\"]\n"
        "[[Server]]\nName = \"standby\"\nConnStr = \"{}\"\n"
        "[[Server]]\nName = \"subscriber\"\nConnStr = \"{}\"\n"
        "[[Server]]\nName = \"down\"\nConnStr = \"host=127.0.0.1 port=1 connect_timeout=1\"\n",
        primary->connStr(), standby->connStr(), subscriber->connStr());
    port = freePort();
    daemon.emplace(SKERRY_BINARY,
                   std::vector<std::string>{"-l", "127.0.0.1:" + std::to_string(port),
                                            dir.write("skerry.toml", config)});
    ASSERT_TRUE(daemon->waitFor("sabrel-skerry is running", 30s)) << daemon->out();
    // Every server has a snapshot, and the standby's slot is in use.
    ASSERT_TRUE(eventually([&] {
      const auto body = tryGet(port, "/metrics");
      return body && body->find("pg_up{server=\"subscriber\"} 1") != std::string::npos &&
             body->find("pg_up{server=\"down\"} 0") != std::string::npos &&
             body->find("pg_replication_is_replica{server=\"standby\"} 1") != std::string::npos &&
             body->find("slot_name=\"standby_slot\",database=\"\"} 1") != std::string::npos;
    })) << tryGet(port, "/metrics").value_or("no reply");
  }

  TempDir dir;
  std::optional<test::Cluster> primary, standby, subscriber;
  unsigned short port = 0;
  std::optional<ChildProcess> daemon;
};

// One test, because the clusters behind it take the most time.
TEST_F(PrometheusScrape, promtoolAndAPrometheusServerReadBothFormats) {
  const auto reply = web::testing::get(local(port), "/metrics");
  EXPECT_EQ(reply[boost::beast::http::field::content_type],
            "text/plain; version=0.0.4; charset=utf-8");
  const std::string file = dir.write("reply.txt", reply.body());
  const auto checked =
      runProcess("/bin/sh", {"-c", std::string(PROMTOOL) + " check metrics < " + file});
  EXPECT_EQ(checked.status, (ExitStatus{.code = 0})) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");

  const auto om = web::testing::get(local(port), "/metrics", {{"Accept", openMetricsAccept}});
  EXPECT_EQ(om[boost::beast::http::field::content_type],
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(om.body().ends_with("# EOF\n"));

  const unsigned short promPort = freePort();
  const std::string config = fmt::format(
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      "scrape_configs:\n  - job_name: skerry\n    static_configs:\n"
      "      - targets: ['127.0.0.1:{}']\n"
      // Prometheus's own hashmod, to hold our shards against.
      "    metric_relabel_configs:\n      - source_labels: [server]\n        modulus: 3\n"
      "        target_label: hashmod\n        action: hashmod\n",
      port);
  ChildProcess prometheus(PROMETHEUS,
                          {"--config.file=" + dir.write("prometheus.yml", config),
                           "--storage.tsdb.path=" + (dir.path() / "tsdb").string(),
                           "--web.listen-address=127.0.0.1:" + std::to_string(promPort)});

  // The values of a query's series, keyed by their server label, or
  // another label of theirs.
  const auto query = [&](const std::string& promql, const std::string& label = "") {
    std::map<std::string, std::string> values;
    const auto body = tryGet(promPort, "/api/v1/query?query=" + urlEncode(promql));
    if (!body) return values;
    const json answer = json::parse(*body, nullptr, false);
    if (answer.is_discarded() || answer.value("status", "") != "success") return values;
    for (const auto& r : answer["data"]["result"]) {
      values[r["metric"].value("server", "")] =
          label.empty() ? r["value"][1].get<std::string>() : r["metric"].value(label, "");
    }
    return values;
  };
  const std::map<std::string, std::string> up = {
      {"primary", "1"}, {"standby", "1"}, {"subscriber", "1"}, {"down", "0"}};
  ASSERT_TRUE(eventually([&] { return query("skerry_server_up") == up; }))
      << query("skerry_server_up").size() << " series\n"
      << prometheus.out() << prometheus.err();

  // The scrape itself succeeded, in OpenMetrics: that format declares the
  // counter under its family name, which Prometheus keeps as metadata.
  EXPECT_EQ(query("up"), (std::map<std::string, std::string>{{"", "1"}}));
  const auto metadata = tryGet(promPort, "/api/v1/metadata?metric=skerry_transactions");
  ASSERT_TRUE(metadata);
  EXPECT_NE(metadata->find("\"type\":\"counter\""), std::string::npos) << *metadata;

  EXPECT_EQ(query("pg_replication_is_replica"),
            (std::map<std::string, std::string>{
                {"primary", "0"}, {"standby", "1"}, {"subscriber", "0"}}));
  EXPECT_EQ(query("pg_replication_slots_active{slot_name=\"standby_slot\"}"),
            (std::map<std::string, std::string>{{"primary", "1"}}));
  EXPECT_EQ(query("skerry_subscriptions"),
            (std::map<std::string, std::string>{{"primary", "0"}, {"subscriber", "1"}}));
  EXPECT_EQ(query("skerry_server_tag"), (std::map<std::string, std::string>{{"primary", "1"}}));
  EXPECT_EQ(query("pg_up"),
            (std::map<std::string, std::string>{
                {"primary", "1"}, {"standby", "1"}, {"subscriber", "1"}, {"down", "0"}}));
  EXPECT_EQ(query("skerry_shard_info").size(), 1u);

  std::map<std::string, std::string> shards;
  for (const auto& [server, value] : up) shards[server] = std::to_string(shell::shardOf(server, 3));
  EXPECT_EQ(query("skerry_server_up", "hashmod"), shards);
}

}  // namespace
}  // namespace skerry::testing
