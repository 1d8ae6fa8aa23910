/*
 * Runs the JSON API handlers in memory: a request is built, matched on a Router by its raw path,
 * and the reply is compared byte for byte. The fixture registers the routes once, against a
 * configuration and a snapshot table that it owns; tests then store snapshots and ask for them,
 * and the handlers see what the table holds at request time. Failure cases are also checked
 * through the captured log. The prefix test stands apart and needs no fixture.
 */
#include "web/api/api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "shell/config.hpp"
#include "shell/version.hpp"
#include "web/test_server.hpp"

namespace skerry::web {
namespace {

using namespace std::chrono_literals;

shell::configServer server(std::string name, std::vector<std::string> tags) {
  shell::configServer s;
  s.Name = std::move(name);
  s.ConnStr = "host=x";
  s.Tags = std::move(tags);
  return s;
}

std::shared_ptr<const model::serverData> snapshot(std::string name) {
  auto d = std::make_shared<model::serverData>();
  d->Name = std::move(name);
  return d;
}

// The API on a route table, served without the network.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names are out of order and "c" has no tags, so that sorting and the null tag list both
    // show in the replies.
    cfg.Server = {server("b", {"prod", "eu"}), server("a", {"prod"}), server("c", {})};
    // Overrides for "c" alone: cfgInfo expects 5s and 1.5s there, while "a" and "b" show the
    // defaults 30s and 10s.
    cfg.Server[2].Refresh = 5s;
    cfg.Server[2].QueryTimeout = 1500ms;
    ASSERT_TRUE(registerApiRoutes(" /x/ ", router, cfg, table, std::make_shared<EventBus>()));
  }

  Response get(const std::string& target, const char* forwardedFor = nullptr) {
    msg = RequestMessage(http::verb::get, target, 11);
    if (forwardedFor) msg.set("X-Forwarded-For", forwardedFor);
    auto req = makeRequest(msg, "127.0.0.1:4000");
    EXPECT_TRUE(req.has_value());
    return Router::reply(router.match(msg.method_string(), req->rawPath), *req);
  }

  testing::LogFile log;
  shell::configType cfg;
  model::SnapshotTable table;
  // Declared after cfg and table, with which its routes are registered, so it is destroyed before
  // them.
  Router router;
  RequestMessage msg;
};

// Stops just before the version value, so a test can append the running version instead of fixing
// one. Keys are in alphabetical order, servers in configured order, and a server without tags has
// null, not [].
const std::string cfgInfo =
    R"({"connect_timeout":"0s","query_timeout":"0s","refresh":"0s","servers":[)"
    R"({"connect_timeout":"1m0s","name":"b","query_timeout":"10s","refresh":"30s","tags":["prod","eu"]},)"
    R"({"connect_timeout":"1m0s","name":"a","query_timeout":"10s","refresh":"30s","tags":["prod"]},)"
    R"({"connect_timeout":"1m0s","name":"c","query_timeout":"1.5s","refresh":"5s","tags":null}],)"
    R"("version":)";

TEST_F(Api, infoBeforeAnySnapshot) {
  const Response res = get("/x/api/v1/info");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res[http::field::cache_control], "no-cache");
  // With an empty table names is null rather than [], and tags is empty although servers are
  // configured with tags: a tag counts once a server carrying it has a snapshot.
  EXPECT_EQ(res.body().view(), R"({"names":null,"tags":{},"cfginfo":)" + cfgInfo + "\"" +
                                   shell::mkversion() + "\"}}\n");
}

TEST_F(Api, infoListsNamesSortedAndTagsInConfigurationOrder) {
  // Stored as b, then a: names come out sorted, while the list under "prod" keeps the configured
  // order, b before a. "c" has no snapshot and is left out.
  table.set("b", snapshot("b"));
  table.set("a", snapshot("a"));
  const Response res = get("/x/api/v1/info");
  EXPECT_TRUE(res.body().view().starts_with(
      R"({"names":["a","b"],"tags":{"eu":["b"],"prod":["b","a"]},"cfginfo":)" + cfgInfo))
      << res.body().view();
}

TEST_F(Api, topLevelTimesShowAsConfigured) {
  // Server b sets no refresh and takes these 90s, shown as 1m30s. Its own connect time-out of 2min
  // wins over the top-level 500ms, and the query time-out, set in neither place, falls back to
  // 10s.
  cfg.Refresh = 90s;
  cfg.ConnectTimeout = 500ms;
  cfg.Server[0].ConnectTimeout = 2min;
  const std::string info = makeCfgInfo(cfg, "v1");
  EXPECT_TRUE(info.starts_with(
      R"({"connect_timeout":"500ms","query_timeout":"0s","refresh":"1m30s","servers":[)"
      R"({"connect_timeout":"2m0s","name":"b","query_timeout":"10s","refresh":"1m30s",)"))
      << info;
  EXPECT_TRUE(info.ends_with(R"("version":"v1"})"));
}

TEST_F(Api, serverRepliesWithTheStoredSnapshot) {
  auto d = std::make_shared<model::serverData>();
  d->Name = "a";
  d->Error = "connection refused";
  table.set("a", d);
  const Response res = get("/x/api/v1/server/a");
  EXPECT_EQ(res.result(), http::status::ok);
  // A snapshot that records an error is still answered with 200; the error is part of the
  // document. The body is the model's own encoding plus one newline.
  EXPECT_EQ(res.body().view(), model::toJson(*d).value() + "\n");
}

TEST_F(Api, unknownServersAreNotFoundAndLogged) {
  for (const char* target :
       {"/x/api/v1/server/nosuch", "/x/api/v1/server/nosuch/client_bes_blocked"}) {
    const Response res = get(target, "10.0.0.1, 10.0.0.2");
    EXPECT_EQ(res.result(), http::status::not_found);
    EXPECT_EQ(res.body().view(), "404 page not found\n");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  }
  const std::string lines = log.contents();
  EXPECT_NE(lines.find(" http: no data for server server=nosuch ip=10.0.0.1\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" http: addl info: no data for server server=nosuch ip=10.0.0.1\n"),
            std::string::npos);
}

TEST_F(Api, additionalInformationLists) {
  auto d = std::make_shared<model::serverData>();
  d->Name = "a";
  d->BlockedBEs.emplace();  // present and empty
  table.set("a", d);        // the idling list stays absent
  // An empty list and an absent one must stay distinct: the first answers [], the second null,
  // both with 200. A property name the route does not know is a 404 and leaves a log line.
  struct {
    const char* prop;
    unsigned status;
    const char* body;
  } cases[] = {{"client_bes_blocked", 200, "[]\n"},
               {"client_bes_idling_in_tx", 200, "null\n"},
               {"bes", 404, "404 page not found\n"}};
  for (const auto& c : cases) {
    const Response res = get(std::string("/x/api/v1/server/a/") + c.prop);
    EXPECT_EQ(res.result_int(), c.status) << c.prop;
    EXPECT_EQ(res.body().view(), c.body) << c.prop;
  }
  EXPECT_NE(log.contents().find(
                " http: addl info: unknown propname server=a propname=bes ip=127.0.0.1\n"),
            std::string::npos)
      << log.contents();
}

TEST_F(Api, anUnencodableValueIsLoggedAndAnswered500) {
  auto d = std::make_shared<model::serverData>();
  d->Name = "a";
  // JSON cannot express NaN, so encoding this snapshot fails and the handler has to answer 500
  // instead of sending a document.
  d->WALArchivalRate = std::numeric_limits<double>::quiet_NaN();
  table.set("a", d);
  const Response res = get("/x/api/v1/server/a");
  EXPECT_EQ(res.result(), http::status::internal_server_error);
  // The log line carries the source path, so moving the handler to another file changes this
  // expectation.
  EXPECT_NE(log.contents().find("WARN src/web/api/api.cpp"), std::string::npos);
  EXPECT_NE(log.contents().find(" failed to write json to http client error="), std::string::npos)
      << log.contents();
}

TEST(ApiPrefix, trimsTheBasePath) {
  // Outer blanks and the trailing slash go, inner slashes stay: " /x/ " gives /x/api/v1 and "/a/b"
  // gives /a/b/api/v1. Both "" and "/" mean no base path.
  struct {
    const char* base;
    const char* prefix;
  } cases[] = {{"", "/api/v1"},
               {"/", "/api/v1"},
               {"/monitor", "/monitor/api/v1"},
               {" /x/ ", "/x/api/v1"},
               {"/a/b", "/a/b/api/v1"}};
  for (const auto& c : cases) EXPECT_EQ(apiPrefix(c.base), c.prefix) << c.base;
}

}  // namespace
}  // namespace skerry::web
