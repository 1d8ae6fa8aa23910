#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "collector/collector.hpp"
#include "io/loops.hpp"
#include "log/limiter.hpp"
#include "log/log.hpp"
#include "model/snapshot_table.hpp"
#include "pg/blocking.hpp"
#include "shell/config.hpp"
#include "shell/service_notify.hpp"
#include "shell/startup.hpp"
#include "shell/version.hpp"
#include "text/url.hpp"
#include "web/api/api.hpp"
#include "web/api/servers_route.hpp"
#include "web/http/basic_auth.hpp"
#include "web/http/cors.hpp"
#include "web/http/router.hpp"
#include "web/metrics/metrics.hpp"
#include "web/server/connection_cap.hpp"
#include "web/server/server.hpp"
#include "web/static/static_routes.hpp"
#include "web/stream/event_bus.hpp"

namespace skerry {
namespace {

namespace asio = boost::asio;
using Collector = collector::collector;

// The routes that serve the collected data: the API, the server list and /metrics.
Status registerDataRoutes(const shell::Settings& settings, collector::Runtime& rt,
                          std::shared_ptr<web::EventBus> bus, web::Router& router) {
  auto api = web::registerApiRoutes(settings.basePath, router, settings.config, rt.table, bus);
  if (!api) return std::unexpected(api.error());
  if (auto s = web::registerServersRoute(settings.basePath, router, rt.table); !s) return s;
  return web::registerMetricsRoute(settings.basePath, router, settings.config, rt.table);
}

// The route table: the dashboard's static routes first, then the API's.
Result<std::shared_ptr<const web::Router>> makeRoutes(const shell::Settings& settings,
                                                      collector::Runtime& rt,
                                                      std::shared_ptr<web::EventBus> bus) {
  auto router = std::make_shared<web::Router>();
  auto content =
      std::make_shared<const web::StaticContent>(web::StaticContent::make(settings.basePath));
  if (auto s = web::registerStaticRoutes(std::move(content), *router); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = registerDataRoutes(settings, rt, std::move(bus), *router); !s) {
    return std::unexpected(s.error());
  }
  return router;
}

// The login that every request must pass; none without users.
std::shared_ptr<web::BasicAuth> makeLogin(const shell::webUsers& users) {
  if (users.empty()) return nullptr;
  std::vector<std::pair<std::string, std::string>> hashes;
  for (const auto& u : users.Users) hashes.emplace_back(u.Name, u.Hash);
  return std::make_shared<web::BasicAuth>(std::move(hashes));
}

// A failed notification leaves the daemon running; under systemd a lost
// READY=1 fails the start by its time-out, and this line says why.
void notifyServiceManager(std::string_view state) {
  if (auto sent = shell::notifyServiceManager(state); !sent) {
    log::warn("failed to notify service manager", {"state", state}, {"error", sent.error()});
  }
}

asio::awaitable<int> serve(const shell::Settings& settings, collector::Runtime& rt,
                           std::shared_ptr<web::EventBus> bus,
                           std::vector<std::shared_ptr<Collector>>& started,
                           std::shared_ptr<web::webServer>& server) {
  const auto& servers = settings.config.Server;
  for (size_t i = 0; i < servers.size(); ++i) {
    auto c = Collector::startCollector(settings.config, i, rt);
    if (!c) {
      log::error("failed to start collector", {"server", servers[i].Name}, {"error", c.error()});
      continue;
    }
    started.push_back(std::move(*c));
  }
  // An empty shard is no failure: its daemon still serves its own metrics.
  if (started.empty() && !servers.empty()) {
    log::error("no collectors could be started, exiting");
    co_return 1;
  }
  if (started.size() < servers.size()) {
    log::warn("some collectors failed to start, but continuing",
              {"started", static_cast<int64_t>(started.size())},
              {"total", static_cast<int64_t>(servers.size())});
  } else {
    log::info("started collectors", {"count", static_cast<int64_t>(started.size())});
  }

  auto routes = makeRoutes(settings, rt, bus);
  if (!routes) {
    log::error("failed to start http server", {"error", routes.error()});
    co_return 1;
  }
  web::ServerOptions options;
  options.maxConnections =
      web::connectionCap(web::openFilesLimit(), servers.size(), rt.loops.size());
  if (const auto url = text::parseUrl(settings.exturl)) options.externalHost = url->host;
  options.auth = makeLogin(settings.config.WebUsers);
  // Behind a login, no page of another origin may reach the daemon through
  // its visitor's browser.
  const web::Cors cors(settings.corsOrigin, options.auth == nullptr);
  auto web = std::make_shared<web::webServer>(rt.loops, cors, *routes, options);
  if (auto bound = co_await web->Start(settings.listen); !bound) {
    log::error("failed to start http server", {"error", bound.error()});
    co_return 1;
  }
  log::info("started http server", {"listen", settings.listen});
  if (options.auth && !options.tls && !web->localEndpoint().address().is_loopback()) {
    log::warn("http users are configured without tls: passwords travel in the clear",
              {"listen", settings.listen});
  }
  server = std::move(web);

  // Signals are caught from just before the line that says so, which is
  // what someone waiting for that line may rely on.
  asio::signal_set signals(rt.loops.first(), SIGINT, SIGTERM);
  log::info("sabrel-skerry is running, SIGINT/SIGTERM stops",
            {"pid", static_cast<int64_t>(::getpid())});
  // Ready only now: the address accepts connections, and a stop from here on
  // gets the orderly shutdown.
  notifyServiceManager("READY=1");
  co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  // From here a second signal gets the default action and ends the process.
  signals.clear();
  log::info("shutdown request received");
  notifyServiceManager("STOPPING=1");
  co_return 0;
}

asio::awaitable<int> run(const shell::Settings& settings, collector::Runtime& rt,
                         std::shared_ptr<web::EventBus> bus) {
  std::vector<std::shared_ptr<Collector>> started;
  std::shared_ptr<web::webServer> server;
  int status = 1;
  try {
    status = co_await serve(settings, rt, bus, started, server);
  } catch (const std::exception& e) {
    log::error("unexpected failure", {"error", e.what()});
  }
  // The web server stops first, then the collectors in start order.
  if (server) co_await server->Stop();
  log::flushSuppressed();
  for (const auto& c : started) c->requestStop();
  for (const auto& c : started) co_await c->stop();
  co_return status;
}

int realmain(int argc, char** argv) {
  auto prepared = shell::prepare(std::span<char* const>(argv + 1, argv + argc), stdout, stderr);
  if (const int* status = std::get_if<int>(&prepared)) return *status;
  const auto& settings = std::get<shell::Settings>(prepared);

  log::setupLog(settings.logfile, settings.debug);
  // Each client holds a descriptor; a failure leaves the usual limit.
  (void)web::raiseOpenFilesLimit();
  log::info("sabrel-skerry starting", {"version", shell::mkversion()},
            {"config_file", settings.cfgfile});
  for (const auto& w : settings.warnings) {
    const auto optional = [](std::string_view key, const std::string& value) {
      return value.empty() ? log::Attr{} : log::Attr{key, value};
    };
    log::warn(w.message(), {"key", w.key}, {"line", w.line}, optional("read_as", w.readAs),
              optional("hint", w.hint));
  }

  io::Loops loops(std::max(2u, std::thread::hardware_concurrency()));
  pg::BlockingPools blocking;
  model::SnapshotTable table;
  auto bus = std::make_shared<web::EventBus>();
  collector::Runtime rt{loops, blocking, table};
  rt.announce = [bus = bus.get()](const std::string& name) {
    (void)web::emitSseEvent(*bus, {{"server", name}, {"type", "server_data_updated"}});
  };

  int status = 1;
  asio::co_spawn(loops.first(), run(settings, rt, bus), [&](std::exception_ptr e, int result) {
    status = e ? 1 : result;
    loops.stop();
  });
  loops.run();
  return status;
}

}  // namespace
}  // namespace skerry

int main(int argc, char** argv) {
  // A peer that goes away must give an error on write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  return skerry::realmain(argc, argv);
}
