/*
 * Checks the event stream from end to end over real HTTP. Collectors store a snapshot and call the
 * announce hook, which puts an event on the bus; the stream client reads the event, and the test
 * at once asks the API for the server it names. The subscription must exist before the collectors
 * start, and the collectors must stop before the server, whose loop they run on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "collector/collector.hpp"
#include "model/snapshot_table.hpp"
#include "pg/blocking.hpp"
#include "shell/config.hpp"
#include "support/cluster.hpp"
#include "web/api/api.hpp"
#include "web/http_client.hpp"
#include "web/test_server.hpp"

namespace skerry::web {
namespace {

using namespace std::chrono_literals;

// The daemon's web side and two collectors of one real cluster, announcing
// each stored snapshot on the bus that the event stream reads.
TEST(WebEvents, twoCollectorsAnnounceEverySnapshotAfterStoringIt) {
  auto cluster = test::Cluster::start(test::testMajors().front());
  ASSERT_TRUE(cluster.has_value()) << cluster.error().message;

  testing::LogFile log;
  shell::configType cfg;
  cfg.Refresh = 300ms;
  for (const char* name : {"alpha", "beta"}) {
    shell::configServer s;
    s.Name = name;
    s.ConnStr = cluster->connStr();
    cfg.Server.push_back(s);
  }
  model::SnapshotTable table;
  auto bus = std::make_shared<EventBus>();
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(registerApiRoutes("", *router, cfg, table, bus));
  testing::TestServer server(router);

  // The client subscribes before any collector runs, so it sees every cycle.
  testing::Client stream(server.endpoint());
  stream.send("GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(stream.readUntil("retry: 3000\n\n", 2s));
  // The first bytes of the stream do not prove that the bus has its subscriber, so poll for it,
  // for up to 200 * 10ms = 2s.
  for (int i = 0; i < 200 && bus->subscribers() == 0; ++i) std::this_thread::sleep_for(10ms);

  pg::BlockingPools blocking;
  io::Loops loops(server.ioc());
  collector::Runtime rt{loops, blocking, table};
  rt.announce = [&bus](const std::string& name) {
    (void)emitSseEvent(*bus, {{"server", name}, {"type", "server_data_updated"}});
  };
  std::vector<std::shared_ptr<collector::collector>> started;
  for (size_t i = 0; i < cfg.Server.size(); ++i) {
    auto c = collector::collector::startCollector(cfg, i, rt);
    ASSERT_TRUE(c.has_value());
    started.push_back(*c);
  }

  // Each announced server already has its snapshot in the table.
  std::multiset<std::string> announced;
  // Offset where the last complete event ended; the search resumes there, so no event is counted
  // twice.
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Six events are enough for two from each server unless they split more unevenly than 4 to 2.
  while (announced.size() < 6 && std::chrono::steady_clock::now() < deadline) {
    if (!stream.readSome(1s)) continue;
    std::string_view all = stream.received();
    for (size_t at; (at = all.find("data: ", seen)) != std::string_view::npos;) {
      const size_t end = all.find("\n\n", at);
      // The event has only partly arrived. seen stays put, so after the next read the search finds
      // it again from its start.
      if (end == std::string_view::npos) break;
      const std::string line(all.substr(at, end - at));
      seen = end;
      for (const char* name : {"alpha", "beta"}) {
        if (line !=
            std::string("data: {\"server\":\"") + name + "\",\"type\":\"server_data_updated\"}") {
          continue;
        }
        announced.insert(name);
        // Asked right after the announcement: if the event came before the store, the request
        // after a server's first cycle could find no snapshot.
        const auto reply = testing::get(server.endpoint(), std::string("/api/v1/server/") + name);
        EXPECT_EQ(reply.result(), http::status::ok) << name;
        EXPECT_EQ(reply.body().find("\"error\""), std::string::npos) << reply.body();
      }
    }
    if (stream.received().size() > seen + 4096) break;  // garbage, not events
  }
  EXPECT_GE(announced.count("alpha"), 2u) << stream.received();
  EXPECT_GE(announced.count("beta"), 2u);

  for (const auto& c : started) {
    boost::asio::co_spawn(server.ioc(), c->stop(), boost::asio::use_future).get();
  }
  // The event stream is still open here, so this also checks that an open stream does not hold up
  // the stop.
  EXPECT_LT(server.stop(), 1s);
  EXPECT_TRUE(stream.closedWithin(1s));
}

}  // namespace
}  // namespace skerry::web
