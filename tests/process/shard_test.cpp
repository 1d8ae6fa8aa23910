/*
 * Starts several daemons, each told by its config to take one shard of a server list, and checks
 * from their replies which servers each one has. The expected split comes from the same shard
 * functions, called in the test process, and is compared with the names in the metrics and in the
 * info reply. The first test adds up the names of three daemons to show that they cover the list
 * without overlap; the second runs a daemon whose shard holds no server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "shell/shard.hpp"
#include "shell/temp_dir.hpp"
#include "support/daemon.hpp"
#include "support/run_process.hpp"
#include "web/http_client.hpp"

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;

const std::string binary = SKERRY_BINARY;

// The values of `label` over the samples of `family` in a reply.
std::set<std::string> labelValues(const std::string& reply, const std::string& family,
                                  const std::string& label) {
  // The leading newline ties the family to the start of a line, which keeps out comment lines, and
  // the brace keeps out families with a longer name. Other labels may come before the wanted one.
  // A line skerry_server_up{server="db3"} yields db3.
  const std::regex sample("\n" + family + R"(\{[^}]*)" + label + R"(="([^"]*)\")");
  std::set<std::string> out;
  for (std::sregex_iterator
           it(reply.begin(), reply.end(), sample, std::regex_constants::match_default),
       end;
       it != end; ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

TEST(ShardProcess, threeDaemonsOnOneServerListCoverEveryServerOnce) {
  TempDir dir;
  std::string servers;
  std::set<std::string> all;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "db" + std::to_string(i);
    all.insert(name);
    servers += "[[Server]]\nName = \"" + name + "\"\nConnStr = \"host=127.0.0.1 port=1\"\n";
  }

  std::vector<std::unique_ptr<ChildProcess>> daemons;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  for (int i = 0; i < 3; ++i) {
    const unsigned short port = freePort();
    endpoints.emplace_back(boost::asio::ip::make_address("127.0.0.1"), port);
    // The shard is a top-level key and so has to come before the first server table.
    const std::string config = "Shard = \"" + std::to_string(i) + "/3\"\n" + servers;
    daemons.push_back(std::make_unique<ChildProcess>(
        binary,
        std::vector<std::string>{"-l", "127.0.0.1:" + std::to_string(port),
                                 dir.write("shard" + std::to_string(i) + ".toml", config)}));
  }

  // A multiset keeps duplicates. If two daemons had db3, the set of names would still equal the
  // full list, but the size would be 13 instead of 12; a server that nobody has shows up in the
  // comparison of the sets.
  std::multiset<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(daemons[i]->waitFor("sabrel-skerry is running", 10s)) << daemons[i]->out();
    const auto reply = web::testing::get(endpoints[i], "/metrics");
    const std::string& body = reply.body();
    const auto names = labelValues(body, "skerry_server_up", "server");
    const auto shard = shell::parseShard(std::to_string(i) + "/3");
    for (const auto& name : names) EXPECT_TRUE(shard->owns(name)) << name;
    seen.insert(names.begin(), names.end());
    EXPECT_NE(body.find("skerry_shard_info{index=\"" + std::to_string(i) + "\",count=\"3\"} 1\n"),
              std::string::npos);

    // The API knows nothing of the other shards' servers either.
    const auto info = web::testing::get(endpoints[i], "/api/v1/info").body();
    // Goes through the whole list, not just this daemon's names, so both a missing server of its
    // own and a foreign one fail here.
    for (const auto& name : all) {
      EXPECT_EQ(info.find("\"name\":\"" + name + "\"") != std::string::npos, names.contains(name))
          << name;
    }
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all);
  EXPECT_EQ(seen.size(), all.size());
}

TEST(ShardProcess, aDaemonWithAnEmptyShardKeepsServing) {
  TempDir dir;
  // Of 7 shards, "db0" falls into one; shard 6 is some other one.
  const std::string name = shell::shardOf("db0", 7) == 6 ? "db1" : "db0";
  // When db0 falls into shard 6, db1 was taken without a look at its own shard; this makes sure
  // that it is elsewhere.
  ASSERT_NE(shell::shardOf(name, 7), 6u);
  const unsigned short port = freePort();
  ChildProcess daemon(binary,
                      {"-l", "127.0.0.1:" + std::to_string(port),
                       dir.write("c.toml", "Shard = \"6/7\"\n[[Server]]\nName = \"" + name +
                                               "\"\nConnStr = \"host=127.0.0.1 port=1\"\n")});
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s)) << daemon.out();
  const auto reply =
      web::testing::get({boost::asio::ip::make_address("127.0.0.1"), port}, "/metrics");
  EXPECT_EQ(reply.result(), boost::beast::http::status::ok);
  // With no server of its own the daemon has no such sample, yet it must stay up, answer with 200
  // and report its shard.
  EXPECT_EQ(reply.body().find("skerry_server_up"), std::string::npos);
  EXPECT_NE(reply.body().find("skerry_shard_info{index=\"6\",count=\"7\"} 1\n"), std::string::npos);
}

}  // namespace
}  // namespace skerry::testing
