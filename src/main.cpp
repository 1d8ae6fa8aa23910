#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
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
#include "shell/reload.hpp"
#include "shell/service_notify.hpp"
#include "shell/startup.hpp"
#include "shell/version.hpp"
#include "text/url.hpp"
#include "ts/history_table.hpp"
#include "web/api/api.hpp"
#include "web/api/health_route.hpp"
#include "web/api/history_route.hpp"
#include "web/api/servers_route.hpp"
#include "web/http/basic_auth.hpp"
#include "web/http/cors.hpp"
#include "web/http/router.hpp"
#include "web/metrics/discovery.hpp"
#include "web/metrics/metrics.hpp"
#include "web/server/connection_cap.hpp"
#include "web/server/memory_trim.hpp"
#include "web/server/server.hpp"
#include "web/server/tls_contexts.hpp"
#include "web/static/static_routes.hpp"
#include "web/stream/event_bus.hpp"

namespace skerry {
namespace {

namespace asio = boost::asio;
using Collector = collector::collector;

// What runs from the configuration: the collectors by server name, and the routes that take
// a reloaded configuration.
struct Running {
  shell::configType config;
  std::map<std::string, std::shared_ptr<Collector>, std::less<>> collectors;
  std::shared_ptr<web::apiServer> api;
  std::shared_ptr<web::MetricsRenderer> metrics;
  std::shared_ptr<web::Discovery> discovery;
  std::shared_ptr<web::HistoryRoutes> history;
  std::shared_ptr<web::healthServer> health;
};

// The routes that serve the collected data: the API, the server list and /metrics.
Status registerDataRoutes(const shell::Settings& settings, collector::Runtime& rt,
                          std::shared_ptr<web::EventBus> bus, web::Router& router,
                          Running& running) {
  auto api = web::registerApiRoutes(settings.basePath, router, settings.config, rt.table, bus);
  if (!api) return std::unexpected(api.error());
  running.api = std::move(*api);
  if (auto s = web::registerServersRoute(settings.basePath, router, rt.table); !s) return s;
  auto discovery =
      web::registerDiscoveryRoute(settings.basePath, settings.exturl, router, settings.config);
  if (!discovery) return std::unexpected(discovery.error());
  running.discovery = std::move(*discovery);
  auto history =
      web::registerHistoryRoutes(settings.basePath, router, settings.config, *rt.histories);
  if (!history) return std::unexpected(history.error());
  running.history = std::move(*history);
  auto health = web::registerHealthRoutes(settings.basePath, router, settings.config, rt.table);
  if (!health) return std::unexpected(health.error());
  running.health = std::move(*health);
  auto metrics = web::registerMetricsRoute(settings.basePath, router, settings.config, rt.table);
  if (!metrics) return std::unexpected(metrics.error());
  running.metrics = std::move(*metrics);
  return {};
}

// The route table: the dashboard's static routes first, then the API's.
Result<std::shared_ptr<const web::Router>> makeRoutes(const shell::Settings& settings,
                                                      collector::Runtime& rt,
                                                      std::shared_ptr<web::EventBus> bus,
                                                      Running& running) {
  auto router = std::make_shared<web::Router>();
  auto content =
      std::make_shared<const web::StaticContent>(web::StaticContent::make(settings.basePath));
  if (auto s = web::registerStaticRoutes(std::move(content), *router); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = registerDataRoutes(settings, rt, std::move(bus), *router, running); !s) {
    return std::unexpected(s.error());
  }
  return router;
}

// The histories that replaced collectors hand on to their successors, by server name.
using Histories = std::map<std::string, std::shared_ptr<ts::History>, std::less<>>;

// Starts the collectors of the named servers of `cfg`, or of all when `only` is null; gives
// how many started.
size_t startCollectors(const shell::configType& cfg, const std::vector<std::string>* only,
                       collector::Runtime& rt, Running& running, Histories inherited = {}) {
  size_t count = 0;
  for (size_t i = 0; i < cfg.Server.size(); ++i) {
    const auto& name = cfg.Server[i].Name;
    if (only != nullptr && std::ranges::find(*only, name) == only->end()) continue;
    const auto kept = inherited.find(name);
    auto c = Collector::startCollector(cfg, i, rt,
                                       kept == inherited.end() ? nullptr : std::move(kept->second));
    if (!c) {
      log::error("failed to start collector", {"server", name}, {"error", c.error()});
      continue;
    }
    running.collectors[name] = std::move(*c);
    ++count;
  }
  return count;
}

void logConfigWarnings(const std::vector<shell::ConfigWarning>& warnings) {
  for (const auto& w : warnings) {
    const auto optional = [](std::string_view key, const std::string& value) {
      return value.empty() ? log::Attr{} : log::Attr{key, value};
    };
    log::warn(w.message(), {"key", w.key}, {"line", w.line}, optional("read_as", w.readAs),
              optional("hint", w.hint));
  }
}

// SIGHUP: the log file opened again, the configuration file read again. A file that is not
// valid leaves everything as it runs; otherwise removed and changed servers' collectors stop
// (all at once), changed and added ones start, and the routes take the new server list.
// Untouched collectors keep running, unaware.
asio::awaitable<void> reload(const shell::Settings& settings, collector::Runtime& rt,
                             Running& running) {
  const auto began = std::chrono::steady_clock::now();
  if (auto reopened = log::reopenLog(); !reopened) {
    log::error("failed to reopen log file", {"logfile", settings.logfile},
               {"error", reopened.error()});
  }
  std::vector<shell::ConfigWarning> warnings;
  auto next = shell::readConfigFile(settings.cfgfile, warnings);
  logConfigWarnings(warnings);
  if (!next) {
    log::error("failed to reload configuration, keeping the running one",
               {"config_file", settings.cfgfile}, {"error", next.error()});
    co_return;
  }
  const auto change = shell::compareConfigs(running.config, *next);
  for (const auto& key : change.needsRestart) log::warn("needs a restart", {"key", key});

  std::vector<std::shared_ptr<Collector>> ending;
  Histories inherited;
  for (const auto* names : {&change.removed, &change.changed}) {
    for (const auto& name : *names) {
      const auto it = running.collectors.find(name);
      if (it == running.collectors.end()) continue;
      // A server that reconnects with other settings keeps its past.
      if (names == &change.changed && it->second->history()) {
        inherited.emplace(name, it->second->history());
      }
      ending.push_back(std::move(it->second));
      running.collectors.erase(it);
    }
  }
  for (const auto& c : ending) c->requestStop();
  for (const auto& c : ending) co_await c->stop();
  // Only now: a stopping collector stores no snapshot after its stop.
  for (const auto& name : change.removed) rt.table.erase(name);

  std::vector<std::string> starting = change.added;
  starting.insert(starting.end(), change.changed.begin(), change.changed.end());
  startCollectors(*next, &starting, rt, running, std::move(inherited));
  running.config = std::move(*next);
  running.api->reconfigure(running.config);
  running.metrics->reconfigure(running.config);
  running.discovery->reconfigure(running.config);
  running.history->reconfigure(running.config);
  running.health->reconfigure(running.config);
  log::info("configuration reloaded", {"added", static_cast<int64_t>(change.added.size())},
            {"removed", static_cast<int64_t>(change.removed.size())},
            {"changed", static_cast<int64_t>(change.changed.size())},
            {"servers", static_cast<int64_t>(running.collectors.size())},
            {"took", std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - began)});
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
                           std::shared_ptr<web::EventBus> bus, Running& running,
                           std::shared_ptr<web::webServer>& server) {
  running.config = settings.config;
  const auto& servers = running.config.Server;
  const size_t started = startCollectors(running.config, nullptr, rt, running);
  // An empty shard is no failure: its daemon still serves its own metrics.
  if (started == 0 && !servers.empty()) {
    log::error("no collectors could be started, exiting");
    co_return 1;
  }
  if (started < servers.size()) {
    log::warn("some collectors failed to start, but continuing",
              {"started", static_cast<int64_t>(started)},
              {"total", static_cast<int64_t>(servers.size())});
  } else {
    log::info("started collectors", {"count", static_cast<int64_t>(started)});
  }

  auto routes = makeRoutes(settings, rt, bus, running);
  if (!routes) {
    log::error("failed to start http server", {"error", routes.error()});
    co_return 1;
  }
  web::ServerOptions options;
  options.maxConnections =
      web::connectionCap(web::openFilesLimit(), servers.size(), rt.loops.size());
  if (const auto url = text::parseUrl(settings.exturl)) options.externalHost = url->host;
  if (settings.config.Web.tls()) {
    auto tls = web::TlsContexts::make(settings.config.Web, web::tlsCheckInterval());
    if (!tls) {
      log::error("failed to start http server", {"error", tls.error()});
      co_return 1;
    }
    options.tls = std::move(*tls);
    options.hsts = settings.config.Web.HSTS;
  }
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
  asio::signal_set signals(rt.loops.first(), SIGINT, SIGTERM, SIGHUP);
  log::info("sabrel-skerry is running, SIGINT/SIGTERM stops",
            {"pid", static_cast<int64_t>(::getpid())});
  // Ready only now: the address accepts connections, and a stop from here on
  // gets the orderly shutdown.
  notifyServiceManager("READY=1");
  for (;;) {
    const auto [error, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error || signal != SIGHUP) break;
    notifyServiceManager("RELOADING=1");
    co_await reload(settings, rt, running);
    notifyServiceManager("READY=1");
  }
  // From here a second signal gets the default action and ends the process.
  signals.clear();
  log::info("shutdown request received");
  notifyServiceManager("STOPPING=1");
  co_return 0;
}

asio::awaitable<int> run(const shell::Settings& settings, collector::Runtime& rt,
                         std::shared_ptr<web::EventBus> bus) {
  Running running;
  std::shared_ptr<web::webServer> server;
  int status = 1;
  try {
    status = co_await serve(settings, rt, bus, running, server);
  } catch (const std::exception& e) {
    log::error("unexpected failure", {"error", e.what()});
  }
  // The web server stops first, then the collectors in the configuration's order.
  if (server) co_await server->Stop();
  log::flushSuppressed();
  std::vector<std::shared_ptr<Collector>> ending;
  for (const auto& s : running.config.Server) {
    if (const auto it = running.collectors.find(s.Name); it != running.collectors.end()) {
      ending.push_back(it->second);
    }
  }
  for (const auto& c : ending) c->requestStop();
  for (const auto& c : ending) co_await c->stop();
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
  logConfigWarnings(settings.warnings);

  io::Loops loops(std::max(2u, std::thread::hardware_concurrency()));
  pg::BlockingPools blocking;
  model::SnapshotTable table;
  auto bus = std::make_shared<web::EventBus>();
  collector::Runtime rt{loops, blocking, table};
  ts::HistoryTable histories;
  rt.histories = &histories;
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
  skerry::web::mapLargeBlocks();
  return skerry::realmain(argc, argv);
}
