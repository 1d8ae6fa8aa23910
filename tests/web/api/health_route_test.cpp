/*
 * Checks the health replies for a fleet of four servers, one each down, with problems, pending and
 * healthy. The fixture stores three snapshots dated relative to the real clock, leaves the fourth
 * server without one and registers the routes; tests then fetch paths and parse the replies. No
 * time is passed to the routes, so ages that depend on the clock are compared with a tolerance.
 */
#include "web/api/health_route.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "shell/config.hpp"
#include "web/test_server.hpp"

namespace skerry::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

shell::configServer server(std::string name, std::vector<std::string> tags) {
  shell::configServer s;
  s.Name = std::move(name);
  s.ConnStr = "host=x";
  s.Tags = std::move(tags);
  return s;
}

class HealthRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Configured in another order than the replies list them, so the sorting is visible. "waiting"
    // gets no snapshot below, which is what makes it pending.
    cfg.Server = {server("fine", {"prod"}), server("down", {"prod", "eu"}), server("slow", {"eu"}),
                  server("waiting", {})};
    const auto now = std::chrono::system_clock::now();
    store("fine", now, [](model::serverData&) {});
    store("down", now, [&](model::serverData& d) {
      d.Error = "connection to server at \"127.0.0.1\", port 1 failed: Connection refused";
      d.DownSince = now - 60s;
    });
    store("slow", now, [](model::serverData& d) {
      d.LongQueries.emplace(1);
      auto& q = d.LongQueries->front();
      q.PID = 77;
      q.Duration = "2m 0s";
      q.DurationSeconds = 120;
      q.Query = "SELECT pg_sleep(600)";
    });
    ASSERT_TRUE(registerHealthRoutes("/", router, cfg, table));
  }

  // Stores a snapshot that is healthy unless change alters it: fetched a second ago and due again
  // in 29 s, hence not stale. change runs after these defaults, so it can replace them, and before
  // the table gets the snapshot.
  template <class F>
  void store(const std::string& name, std::chrono::system_clock::time_point now, F change) {
    auto d = std::make_shared<model::serverData>();
    d->Name = name;
    d->FetchedAt = now - 1s;
    d->NextAt = now + 29s;
    // Present but empty, so the queries route answers [] for a server without long queries.
    d->LongQueries.emplace();
    change(*d);
    table.set(name, std::move(d));
  }

  Response get(const std::string& target) {
    msg = RequestMessage(http::verb::get, target, 11);
    auto req = makeRequest(msg, "127.0.0.1:4000");
    EXPECT_TRUE(req.has_value());
    return Router::reply(router.match(msg.method_string(), req->rawPath), *req);
  }

  // For successful replies: the plain-text body of a 404 is not JSON and would make the parser
  // throw, so tests of failures use get.
  json getJson(const std::string& target) {
    const auto res = get(target);
    EXPECT_EQ(res.result(), http::status::ok) << target;
    return json::parse(res.body().view());
  }

  testing::LogFile log;
  shell::configType cfg;
  model::SnapshotTable table;
  Router router;
  RequestMessage msg;
};

std::vector<std::string> namesOf(const json& reply) {
  std::vector<std::string> out;
  for (const auto& s : reply["servers"]) out.push_back(s["name"]);
  return out;
}

TEST_F(HealthRoutes, listsProblemsFirstWithTheCountsOfEachState) {
  const auto all = getJson("/api/v1/health");
  EXPECT_EQ(namesOf(all), (std::vector<std::string>{"down", "slow", "waiting", "fine"}));
  // A state that no server is in is still listed, with 0, and the counts add up to the four
  // servers.
  EXPECT_EQ(all["counts"],
            (json{{"down", 1}, {"stale", 0}, {"problems", 1}, {"pending", 1}, {"healthy", 1}}));
  const auto& down = all["servers"][0];
  EXPECT_EQ(down["state"], "down");
  EXPECT_TRUE(down["since"].is_string());
  // The value is the age of the outage and moves with the clock, so it is copied from the reply
  // here and checked on its own below, as 60 give or take 5.
  EXPECT_EQ(down["problems"], (json::array({{{"kind", "down"},
                                             {"severity", "critical"},
                                             {"text", "Connection refused"},
                                             {"value", down["problems"][0]["value"]}}})));
  EXPECT_NEAR(down["problems"][0]["value"].get<double>(), 60, 5);
  EXPECT_EQ(all["servers"][1]["problems"][0]["text"],
            "1 long-running query, longest 2m 0s (pid 77)");
  EXPECT_TRUE(all["servers"][3]["problems"].empty());
  EXPECT_TRUE(all["servers"][3]["since"].is_null());

  EXPECT_EQ(namesOf(getJson("/api/v1/health?tag=eu")), (std::vector<std::string>{"down", "slow"}));
  // The tag is found behind another parameter, and the filtered list keeps the health order: down
  // comes before fine, though fine is configured first.
  EXPECT_EQ(namesOf(getJson("/api/v1/health?x=1&tag=prod")),
            (std::vector<std::string>{"down", "fine"}));
  EXPECT_TRUE(namesOf(getJson("/api/v1/health?tag=none")).empty());
}

TEST_F(HealthRoutes, oneServersEntryAndItsQueries) {
  const auto slow = getJson("/api/v1/health/slow");
  EXPECT_EQ(slow["state"], "problems");
  EXPECT_EQ(slow["long_queries"], 1);
  EXPECT_EQ(getJson("/api/v1/health/waiting")["state"], "pending");
  const auto queries = getJson("/api/v1/server/slow/queries");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]["pid"], 77);
  EXPECT_EQ(queries[0]["duration"], "2m 0s");
  EXPECT_EQ(queries[0]["duration_seconds"], 120);
  EXPECT_EQ(queries[0]["query"], "SELECT pg_sleep(600)");
  EXPECT_EQ(getJson("/api/v1/server/fine/queries"), json::array());

  // "other" is not configured at all. "waiting" is, and has a pending health entry, but without a
  // snapshot it has no queries to give.
  for (const char* target : {"/api/v1/health/other", "/api/v1/server/waiting/queries"}) {
    const auto res = get(target);
    EXPECT_EQ(res.result(), http::status::not_found) << target;
    EXPECT_EQ(res.body().view(), "404 page not found\n");
  }
}

}  // namespace
}  // namespace skerry::web
