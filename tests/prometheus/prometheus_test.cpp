/*
 * Puts a real Prometheus in front of the daemon and judges the /metrics reply by what Prometheus
 * stores from it, with promtool as a second reader. Both tests share a fixture of three live
 * clusters and one unreachable server, and wait in SetUp until the daemon has reported them. The
 * first test scrapes the servers through one target and compares text format, OpenMetrics and
 * sharding; the second gives each server its own target through service discovery and then runs a
 * table of dashboard expressions. Query results are reduced to maps from a label to a value, so
 * that one comparison finds missing, extra and wrong entries alike.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "shell/shard.hpp"
#include "shell/temp_dir.hpp"
#include "support/cluster.hpp"
#include "support/daemon.hpp"
#include "support/eventually.hpp"
#include "support/run_process.hpp"
#include "web/http_client.hpp"

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using web::testing::tcp;

// With no q of its own the OpenMetrics entry has weight 1 and outranks the plain text at 0.5, so a
// server that supports both should choose the former.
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
    // A failed connection is treated like a bad status, which lets callers poll a server that is
    // still starting.
    return std::nullopt;
  }
}

std::string urlEncode(std::string_view text) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // above 127 may have. Each other byte becomes a percent sign and two hex digits, so "pg_up != 1"
  // turns into "pg_up%20%21%3D%201".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void run(test::Cluster& cluster, std::string_view sql) {
  auto rows = cluster.exec(sql);
  // ASSERT_TRUE returns from this helper alone. The failure is recorded, but the caller goes on
  // with its next statement.
  ASSERT_TRUE(rows) << sql << ": " << rows.error().message;
}

// The values of an instant query's series, keyed by one of their labels
// (or another label of theirs by that one); empty when the query fails.
std::map<std::string, std::string> query(unsigned short promPort, const std::string& promql,
                                         const std::string& key = "server",
                                         const std::string& label = "") {
  std::map<std::string, std::string> values;
  const auto body = tryGet(promPort, "/api/v1/query?query=" + urlEncode(promql));
  if (!body) return values;
  const json answer = json::parse(*body, nullptr, false);
  if (answer.is_discarded() || answer.value("status", "") != "success") return values;
  for (const auto& r : answer["data"]["result"]) {
    // A series without the key label is stored under "", and of two series with the same key the
    // later one wins. Callers therefore pick a key that is unique in their result, or aggregate in
    // PromQL first.
    values[r["metric"].value(key, "")] =
        label.empty() ? r["value"][1].get<std::string>() : r["metric"].value(label, "");
  }
  return values;
}

// A Prometheus server on a port of its own, scraping every second.
struct PrometheusServer {
  PrometheusServer(TempDir& dir, const std::string& name, const std::string& scrapeConfigs)
      : port(freePort()),
        process(PROMETHEUS, {"--config.file=" +
                                 dir.write(name + ".yml",
                                           "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                           "  evaluation_interval: 1s\nscrape_configs:\n" +
                                               scrapeConfigs),
                             "--storage.tsdb.path=" + (dir.path() / (name + "-tsdb")).string(),
                             "--web.listen-address=127.0.0.1:" + std::to_string(port)}) {}

  // Must stay declared before `process`: members are initialised in the order of declaration, and
  // the command line of the process uses the port.
  unsigned short port;
  ChildProcess process;
};

// The postgres-mixin's alert and panel expressions that need only the
// families below, as the value each compares with its threshold, and the
// servers for which each must give a series.
struct MixinExpression {
  // `what` names the entry in failure messages. `needs` lists families whose TYPE line the daemon
  // must serve, and an empty list skips that check. `servers` holds the exact set of `instance`
  // values the expression has to return, so an extra server fails as much as a missing one.
  std::string_view what;
  std::string_view expr;
  std::vector<std::string_view> needs;
  std::set<std::string> servers;
};

// The servers that answer queries. It has to stand above the table, which copies it while the
// file's globals are initialised in order.
const std::set<std::string> live{"primary", "standby", "subscriber"};

// The ratios match series by `instance`, so the table fits a setup in which each server is a
// target of its own. The entry on requested checkpoints has no needed families because a server
// has just one of its two, depending on its major, and `or` takes whichever is there.
const MixinExpression mixinExpressions[] = {
    {"server down", "pg_up != 1", {"pg_up"}, {"down"}},
    {"too many connections",
     "sum by (instance) (pg_stat_activity_count) / sum by (instance) "
     "(pg_settings_max_connections)",
     {"pg_stat_activity_count", "pg_settings_max_connections"},
     live},
    {"rollback ratio",
     "sum by (instance) (rate(pg_stat_database_xact_rollback[1m])) / sum by (instance) "
     "(rate(pg_stat_database_xact_commit[1m]))",
     {"pg_stat_database_xact_rollback", "pg_stat_database_xact_commit"},
     live},
    {"cache hit ratio",
     "sum by (instance) (rate(pg_stat_database_blks_hit[1m])) / (sum by (instance) "
     "(rate(pg_stat_database_blks_hit[1m])) + sum by (instance) "
     "(rate(pg_stat_database_blks_read[1m])))",
     {"pg_stat_database_blks_hit", "pg_stat_database_blks_read"},
     live},
    {"deadlocks",
     "sum by (instance) (rate(pg_stat_database_deadlocks[1m]))",
     {"pg_stat_database_deadlocks"},
     live},
    {"too many locks",
     "sum by (instance) (pg_locks_count) / on (instance) "
     "(pg_settings_max_locks_per_transaction * pg_settings_max_connections)",
     {"pg_locks_count", "pg_settings_max_locks_per_transaction", "pg_settings_max_connections"},
     live},
    {"long transactions",
     "max by (instance) (pg_stat_activity_max_tx_duration)",
     {"pg_stat_activity_max_tx_duration"},
     live},
    {"scrape errors",
     "max by (instance) (pg_exporter_last_scrape_error)",
     {"pg_exporter_last_scrape_error"},
     {"primary", "standby", "subscriber", "down"}},
    {"requested checkpoints",
     "rate(pg_stat_bgwriter_checkpoints_req_total[1m]) or "
     "rate(pg_stat_checkpointer_num_requested_total[1m])",
     {},
     live},
    {"replica role", "pg_replication_is_replica", {"pg_replication_is_replica"}, live},
    {"slots",
     "max by (instance) (pg_replication_slots_active)",
     {"pg_replication_slots_active"},
     {"primary"}},
    {"slot WAL retained",
     "max by (instance) (pg_replication_slots_pg_wal_lsn_diff)",
     {"pg_replication_slots_pg_wal_lsn_diff"},
     {"primary"}},
    {"standby WAL behind",
     "max by (instance) (pg_stat_replication_pg_wal_lsn_diff)",
     {"pg_stat_replication_pg_wal_lsn_diff"},
     {"primary"}},
};

// The families among `names` that the daemon does not serve.
std::vector<std::string_view> missingFamilies(const std::string& reply,
                                              const std::vector<std::string_view>& names) {
  std::vector<std::string_view> missing;
  for (const auto name : names) {
    // The space after the name keeps pg_up from matching a longer name that starts with it. The
    // newline ties the match to a line start, and the second test covers a TYPE line at the very
    // top, which has no newline before it.
    if (reply.find(fmt::format("\n# TYPE {} ", name)) == std::string::npos &&
        !reply.starts_with(fmt::format("# TYPE {} ", name))) {
      missing.push_back(name);
    }
  }
  return missing;
}

// Drops the sample values, for checks that ask only which servers gave a series.
std::set<std::string> keys(const std::map<std::string, std::string>& values) {
  std::set<std::string> out;
  for (const auto& [k, v] : values) out.insert(k);
  return out;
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
    // The slot must exist before the standby starts, since the standby is told to stream through
    // it by name.
    run(*primary, "SELECT pg_create_physical_replication_slot('standby_slot')");
    auto s = primary->startStandby({"primary_slot_name=standby_slot"});
    ASSERT_TRUE(s) << s.error().message;
    standby = std::move(*s);
    subscriber = test::mustStart(major);
    // Logical replication doesn't create tables, so the subscriber needs its own `items` before
    // the subscription is made; the publication on the primary is already there.
    run(*subscriber, "CREATE TABLE items (id int PRIMARY KEY)");
    run(*subscriber, fmt::format("CREATE SUBSCRIPTION sub CONNECTION '{}' PUBLICATION pub",
                                 primary->tcpConnStr()));

    // Only the primary has a tag, so the tag checks can expect a single series. The "down" server
    // points at port 1 with a timeout of 1 s, which makes its connection attempts fail soon.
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

  // Destruction runs from the bottom up, so the daemon goes before the clusters it is connected
  // to, and the directory with its files outlives them all.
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
  // promtool reads the metrics from standard input, hence the shell and its redirection. Both the
  // exit status and the output are checked, so a lint remark fails the test even if the status is
  // 0.
  const auto checked =
      runProcess("/bin/sh", {"-c", std::string(PROMTOOL) + " check metrics < " + file});
  EXPECT_EQ(checked.status, (ExitStatus{.code = 0})) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");

  const auto om = web::testing::get(local(port), "/metrics", {{"Accept", openMetricsAccept}});
  EXPECT_EQ(om[boost::beast::http::field::content_type],
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // OpenMetrics requires this line at the end; a reader takes a reply without it as cut short.
  EXPECT_TRUE(om.body().ends_with("# EOF\n"));

  // The relabelling adds a `hashmod` label to each stored series, computed by Prometheus from
  // `server` with modulus 3, for the comparison at the end of the test.
  PrometheusServer prom(dir, "prometheus",
                        fmt::format("  - job_name: skerry\n    static_configs:\n"
                                    "      - targets: ['127.0.0.1:{}']\n"
                                    // Prometheus's own hashmod, to hold our shards against.
                                    "    metric_relabel_configs:\n"
                                    "      - source_labels: [server]\n        modulus: 3\n"
                                    "        target_label: hashmod\n        action: hashmod\n",
                                    port));
  const unsigned short promPort = prom.port;
  ChildProcess& prometheus = prom.process;
  const auto query = [&](const std::string& promql, const std::string& label = "") {
    // Qualified, because the lambda's own name hides the function it calls.
    return testing::query(promPort, promql, "server", label);
  };
  const std::map<std::string, std::string> up = {
      {"primary", "1"}, {"standby", "1"}, {"subscriber", "1"}, {"down", "0"}};
  // Waits for the whole map, so later checks start when the samples of all four servers are
  // stored.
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
  // Comparing whole maps also demands that the standby and the down server give no series here.
  EXPECT_EQ(query("skerry_subscriptions"),
            (std::map<std::string, std::string>{{"primary", "0"}, {"subscriber", "1"}}));
  EXPECT_EQ(query("skerry_server_tag"), (std::map<std::string, std::string>{{"primary", "1"}}));
  EXPECT_EQ(query("pg_up"),
            (std::map<std::string, std::string>{
                {"primary", "1"}, {"standby", "1"}, {"subscriber", "1"}, {"down", "0"}}));
  EXPECT_EQ(query("skerry_shard_info").size(), 1u);

  std::map<std::string, std::string> shards;
  // Builds the table that shardOf gives for the same names and modulus; here the map's values come
  // from the `hashmod` label instead of the sample. If the two ways of hashing differed, servers
  // would land in other shards than Prometheus expects.
  for (const auto& [server, value] : up) shards[server] = std::to_string(shell::shardOf(server, 3));
  EXPECT_EQ(query("skerry_server_up", "hashmod"), shards);
}

// Every server a target of its own, found by HTTP service discovery, with
// the daemon's own target beside them, as the README sets them up.
TEST_F(PrometheusScrape, discoveredTargetsOneServerEach) {
  // Activity on the primary: commits, a rollback, rows written and read.
  run(*primary, "INSERT INTO items SELECT generate_series(1, 1000)");
  // The rollback feeds the rollback counter and leaves the 1000 rows in place for the count that
  // follows.
  run(*primary, "BEGIN; DELETE FROM items; ROLLBACK");
  run(*primary, "SELECT count(*) FROM items");

  // promtool lints the text format; Prometheus below scrapes OpenMetrics.
  const auto reply = web::testing::get(local(port), "/metrics?server=primary");
  ASSERT_EQ(reply.result(), boost::beast::http::status::ok);
  const std::string file = dir.write("server-reply.txt", reply.body());
  const auto checked =
      runProcess("/bin/sh", {"-c", std::string(PROMTOOL) + " check metrics < " + file});
  EXPECT_EQ(checked.status, (ExitStatus{.code = 0})) << checked.out << checked.err;

  // Both {0} fields take the daemon's port, while the doubled braces come out as the YAML map
  // {daemon: ['1']}, which Prometheus sends as the query parameter daemon=1.
  PrometheusServer prom(
      dir, "discovering",
      fmt::format("  - job_name: skerry-servers\n    http_sd_configs:\n"
                  "      - url: http://127.0.0.1:{0}/api/v1/sd\n        refresh_interval: 5s\n"
                  "  - job_name: sabrel-skerry\n    metrics_path: /metrics\n"
                  "    params: {{daemon: ['1']}}\n"
                  "    static_configs:\n      - targets: ['127.0.0.1:{0}']\n",
                  port));
  // In this setup `instance` carries the server's name, so it serves as the key where the first
  // test used `server`.
  const auto byInstance = [&](const std::string& promql) {
    return query(prom.port, promql, "instance");
  };
  // `up` is about the target: the daemon answers for the down server too.
  const std::map<std::string, std::string> up = {
      {"primary", "1"}, {"standby", "1"}, {"subscriber", "1"}, {"down", "1"}};
  // Waits for both jobs, since the checks below need the discovered targets as well as the
  // daemon's own.
  ASSERT_TRUE(eventually([&] {
    return byInstance("up{job=\"skerry-servers\"}") == up &&
           byInstance("up{job=\"sabrel-skerry\"}").size() == 1;
  })) << byInstance("up").size()
      << " targets\n"
      << prom.process.out() << prom.process.err();
  EXPECT_EQ(byInstance("pg_up"),
            (std::map<std::string, std::string>{
                {"primary", "1"}, {"standby", "1"}, {"subscriber", "1"}, {"down", "0"}}));
  // The target sets `server`, the same as `instance`; nothing is exported twice.
  EXPECT_EQ(query(prom.port, "skerry_server_up", "instance", "server"),
            (std::map<std::string, std::string>{{"primary", "primary"},
                                                {"standby", "standby"},
                                                {"subscriber", "subscriber"},
                                                {"down", "down"}}));
  // Prometheus renames a scraped label to exported_server when the target already sets `server`.
  // No such series may exist, which shows that the replies to discovered targets leave the label
  // out.
  EXPECT_EQ(byInstance("count by (instance) ({exported_server!=\"\"})").size(), 0u);
  // The tag "prod" from the settings has become the label tag_prod with the value 1, on the
  // primary alone.
  EXPECT_EQ(byInstance("skerry_server_up{tag_prod=\"1\"}"),
            (std::map<std::string, std::string>{{"primary", "1"}}));
  EXPECT_EQ(byInstance("pg_replication_slots_active{slot_name=\"standby_slot\"}"),
            (std::map<std::string, std::string>{{"primary", "1"}}));
  EXPECT_EQ(byInstance("skerry_subscriptions"),
            (std::map<std::string, std::string>{{"primary", "0"}, {"subscriber", "1"}}));
  // The daemon's families come from its own target alone.
  EXPECT_EQ(query(prom.port, "count by (job) (process_open_fds)", "job"),
            (std::map<std::string, std::string>{{"sabrel-skerry", "1"}}));
  // Counting by job would show a second entry if the per-server targets served this family too.
  EXPECT_EQ(query(prom.port, "count by (job) (skerry_build_info)", "job"),
            (std::map<std::string, std::string>{{"sabrel-skerry", "1"}}));

  // The reply without parameters, so the families needed by the table are looked up across the
  // servers rather than for one of them.
  const std::string served = web::testing::get(local(port), "/metrics").body();
  // Rates need two scrapes of the same series.
  std::this_thread::sleep_for(3s);
  for (const auto& m : mixinExpressions) {
    const auto missing = missingFamilies(served, m.needs);
    EXPECT_TRUE(missing.empty()) << m.what
                                 << ": not served: " << fmt::format("{}", fmt::join(missing, ", "));
    std::set<std::string> got;
    // The assignment inside the condition keeps the last result for the comparison and its message
    // below. The sets hold names only, so a rate of 0, as with deadlocks, counts as a series. Each
    // expression has up to 10 s to return the wanted servers, and the check after it decides, not
    // the result of the polling.
    eventually([&] { return (got = keys(byInstance(std::string(m.expr)))) == m.servers; }, 10s);
    EXPECT_EQ(got, m.servers) << m.what << ": " << m.expr;
  }
}

}  // namespace
}  // namespace skerry::testing
