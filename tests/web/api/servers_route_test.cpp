/*
 * Checks the route that answers with the snapshots of the fleet as one JSON object keyed by server
 * name. It is registered on the same Router and SnapshotTable as the single-server routes, so a
 * test can store snapshots once and compare both replies byte for byte. The table is read when a
 * request arrives, so store has to come before get.
 */
#include "web/api/servers_route.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "shell/config.hpp"
#include "web/api/api.hpp"
#include "web/test_server.hpp"

namespace skerry::web {
namespace {

// The all-servers route beside the single-server one, on one route table under a base path.
class ServersRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Server.resize(2);
    cfg.Server[0].Name = "b";
    cfg.Server[1].Name = "a";
    ASSERT_TRUE(registerApiRoutes("/x/", router, cfg, table, std::make_shared<EventBus>()));
    ASSERT_TRUE(registerServersRoute("/x/", router, table));
  }

  Response get(const std::string& target) {
    msg = RequestMessage(http::verb::get, target, 11);
    auto req = makeRequest(msg, "127.0.0.1:4000");
    EXPECT_TRUE(req.has_value());
    return Router::reply(router.match(msg.method_string(), req->rawPath), *req);
  }

  void store(const std::string& name, std::string error) {
    auto d = std::make_shared<model::serverData>();
    d->Name = name;
    d->Error = std::move(error);
    table.set(name, d);
  }

  testing::LogFile log;
  shell::configType cfg;
  model::SnapshotTable table;
  Router router;
  RequestMessage msg;
};

TEST_F(ServersRoute, beforeAnySnapshotTheObjectIsEmpty) {
  // Both servers are configured, but the reply lists those with a snapshot, hence {} and not names
  // with null.
  const Response res = get("/x/api/v1/servers");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res[http::field::cache_control], "no-cache");
  EXPECT_EQ(res.body().view(), "{}\n");
}

// Each member is byte for byte what the single-server route answers, names in order.
TEST_F(ServersRoute, mapsEveryNameToItsSnapshotDocument) {
  // Stored in the configured order, b first, while the reply puts a first.
  store("b", "connection refused");
  store("a", "");
  auto doc = [&](const char* name) {
    // Copied within this expression, because the view points into a temporary reply.
    std::string body(get(std::string("/x/api/v1/server/") + name).body().view());
    body.pop_back();  // the reply's newline
    return body;
  };
  const std::string want = R"({"a":)" + doc("a") + R"(,"b":)" + doc("b") + "}\n";
  EXPECT_EQ(get("/x/api/v1/servers").body().view(), want);
  // Without the base path the route does not exist.
  EXPECT_EQ(get("/api/v1/servers").result(), http::status::not_found);
}

}  // namespace
}  // namespace skerry::web
