// The daemon's web side on its own, for load from outside (bench/web_load.sh):
// the dashboard's files and the API over a latest-snapshot table holding one
// server "db1" with a snapshot of about 3 KB of JSON, and the event bus, on which this program
// publishes an event every PUBLISH_MS milliseconds carrying its
// publication time (CLOCK_MONOTONIC, nanoseconds) so that a client in
// another process can measure delivery latency.
//
//   bench_web_serve LISTEN [PUBLISH_MS] [JSON_OUT]
//
// Prints "port N" once listening; writes the snapshot reply's exact bytes to
// JSON_OUT when given (for a static server to serve the same bytes). With
// SKERRY_MAX_CONNECTIONS=N in the environment the server caps its
// connections at N, as the daemon does under its open-files limit; with
// SKERRY_TLS_CERT and SKERRY_TLS_KEY it serves over TLS with that pair, and
// SKERRY_LOOPS sets the number of event loops (default: one per core). A plain
// main(), not Google Benchmark: the load comes from other processes.

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "io/loops.hpp"
#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "shell/config.hpp"
#include "web/api/api.hpp"
#include "web/server/connection_cap.hpp"
#include "web/server/server.hpp"
#include "web/server/tls_contexts.hpp"
#include "web/static/static_routes.hpp"

namespace {

using namespace std::chrono_literals;
using namespace skerry;
namespace asio = boost::asio;

std::shared_ptr<model::serverData> snapshot() {
  const auto t = std::chrono::system_clock::now();
  auto d = std::make_shared<model::serverData>();
  d->Name = "db1";
  d->FetchedAt = t;
  d->NextAt = t + 30s;
  d->Version = "PostgreSQL 16.2 (Debian 16.2-1.pgdg120+2) on x86_64-pc-linux-gnu, 64-bit";
  d->VersionNum = 160002;
  d->StartedAt = "2024-02-27T03:12:44Z";
  d->ReloadedAt = "2024-03-01T09:00:02Z";
  d->XIDOldest = "2147484381";
  d->XIDNext = "2185624410";
  d->XIDRange = "38140029";
  d->XIDOldestDB = "orders";
  d->Backends = {9, 0, 143, -4, 3, 1, 17, 2, 1, 1, 0, 0, "2m 31.4s"};
  d->TPS = 1834;
  d->WSRS.emplace();
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    d->WSRS->push_back(
        {model::wsInfo{"streaming", "10.20.3." + n, "0.1s", "0.2s", "1.4s", "1A/7F0031B8", false},
         model::rsInfo{"replica_slot_" + n, false, true, "", "reserved"}});
  }
  d->Primary = model::primaryInfo{"1A/7F0031B8"};
  d->WALFileSize = 1090519040;
  d->WALArchivedCount = 48213;
  d->WALLastArchived = "2024-03-05T07:07:51Z";
  d->Progress.emplace();
  for (int i = 0; i < 2; ++i) {
    d->Progress->push_back({t - 3min, "app_owner", "orders", "VACUUM", "scanning heap",
                            "public.order_lines_2024_q1", "",
                            "heap blocks: 120448/655360 scanned (18.4%)"});
  }
  return d;
}

int64_t monotonicNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

asio::awaitable<void> publish(std::shared_ptr<web::EventBus> bus, std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
    bus->publish("{\"server\":\"db1\",\"t\":" + std::to_string(monotonicNs()) + "}");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LISTEN [PUBLISH_MS] [JSON_OUT]\n", argv[0]);
    return 2;
  }
  const std::chrono::milliseconds every(argc > 2 ? std::stoi(argv[2]) : 0);
  (void)web::raiseOpenFilesLimit();

  shell::configType cfg;
  cfg.Server.push_back({});
  cfg.Server.back().Name = "db1";
  model::SnapshotTable table;
  const auto d = snapshot();
  table.set("db1", d);
  if (argc > 3) {
    std::ofstream(argv[3], std::ios::binary) << model::toJson(*d).value() << '\n';
  }

  auto bus = std::make_shared<web::EventBus>();
  auto router = std::make_shared<web::Router>();
  auto content = std::make_shared<const web::StaticContent>(web::StaticContent::make(""));
  if (!web::registerStaticRoutes(content, *router)) return 1;
  if (!web::registerApiRoutes("", *router, cfg, table, bus)) return 1;

  // The daemon's runtime: one loop per thread, connections placed in turn.
  // SKERRY_LOOPS: as many loops as a peer has workers, for a comparison.
  const char* loopCount = std::getenv("SKERRY_LOOPS");
  io::Loops loops(loopCount != nullptr ? static_cast<unsigned>(std::stoul(loopCount))
                                       : std::max(2u, std::thread::hardware_concurrency()));
  asio::io_context& first = loops.first();
  web::ServerOptions options;
  if (const char* cap = std::getenv("SKERRY_MAX_CONNECTIONS"))
    options.maxConnections = std::stoul(cap);
  // SKERRY_TLS_CERT and SKERRY_TLS_KEY: serve over TLS with this pair.
  if (const char* cert = std::getenv("SKERRY_TLS_CERT")) {
    const char* key = std::getenv("SKERRY_TLS_KEY");
    auto tls =
        web::TlsContexts::make({.TLSCertFile = cert, .TLSKeyFile = key != nullptr ? key : ""});
    if (!tls) {
      std::fprintf(stderr, "%s\n", tls.error().message.c_str());
      return 1;
    }
    options.tls = *tls;
  }
  web::webServer server(loops, web::Cors("*"), router, options);
  auto started = asio::co_spawn(first, server.Start(argv[1]), asio::use_future);
  std::jthread runner([&loops] { loops.run(); });
  if (auto s = started.get(); !s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    loops.stop();
    return 1;
  }
  std::printf("port %u\n", server.localEndpoint().port());
  std::fflush(stdout);
  // Like a collector, the publisher has a loop of its own.
  if (every.count() > 0) asio::co_spawn(loops.next(), publish(bus, every), asio::detached);

  asio::signal_set signals(first, SIGINT, SIGTERM);
  std::promise<void> stop;
  signals.async_wait([&](auto, int) { stop.set_value(); });
  stop.get_future().wait();
  asio::co_spawn(first, server.Stop(), asio::use_future).get();
  loops.stop();
  return 0;
}
