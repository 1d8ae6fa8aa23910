/*
 * Judges the health of the configured servers at request time and serves the verdicts as JSON, for
 * all servers or for one. The configuration is reduced to an immutable catalog of limits, tags and
 * staleness times, which reconfigure swaps through an atomic pointer. The health handlers load
 * that catalog once, pair a server with its snapshot from the table and pass both through
 * healthInputOf and evaluateHealth, keeping no verdict between requests. The queries route needs
 * only the snapshot and does not consult the catalog.
 */
#include "web/api/health_route.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <unordered_set>

#include "log/limiter.hpp"
#include "log/log.hpp"
#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "shell/config.hpp"
#include "shell/effective.hpp"
#include "web/api/api.hpp"
#include "web/api/health_rules.hpp"
#include "web/http/real_ip.hpp"

namespace skerry::web {

namespace {

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The value of "tag=" in the request's query; nothing when there is none.
std::optional<std::string_view> tagParameter(const Request& req) {
  // The result is a view into the request's own target, so it must not outlive req.
  std::string_view target(req.msg->target().data(), req.msg->target().size());
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The first match wins, and the name must start the pair: "xtag=1&tag=db" gives "db". For
    // "tag=" the result is an empty view, not nullopt, so the caller still filters.
    if (pair.starts_with("tag=")) return pair.substr(4);
    // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the same query
    // again and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return std::nullopt;
}

void writeHealth(json::Writer& w, const ServerHealth& h) {
  w.beginObject();
  w.key("name").string(h.name);
  w.key("state").string(stateName(h.state));
  w.key("since");
  // A since of zero or less is written as null instead of as an instant at the epoch.
  if (h.since > 0) {
    w.instant(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(h.since))));
  } else {
    w.null();
  }
  w.key("long_queries").integer(h.longQueries);
  w.key("problems").beginArray();
  for (const auto& p : h.problems) {
    w.beginObject();
    w.key("kind").string(p.kind);
    w.key("severity").string(p.critical ? "critical" : "warning");
    w.key("text").string(p.text);
    w.key("value").number(p.value);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

}  // namespace

healthServer::healthServer(const shell::configType& cfg, const model::SnapshotTable& table)
    : table_(table), catalog_(makeCatalog(cfg)) {}

std::shared_ptr<const healthServer::Catalog> healthServer::makeCatalog(
    const shell::configType& cfg) {
  auto catalog = std::make_shared<Catalog>();
  catalog->limits = cfg.Health.effective();
  std::unordered_set<std::string_view> seen;
  for (const auto& s : cfg.Server) {
    // The first server of a name wins and later ones are skipped, so the list and its counts hold
    // each name once. The set's views point into cfg, which outlives this call.
    if (!seen.insert(s.Name).second) continue;
    const auto settings = shell::effectiveSettings(cfg, s);
    // The last field is staleAfter in seconds, from the server's effective settings: a refresh of
    // 30 s and a query timeout of 5 s give 35.
    catalog->servers.push_back(
        {s.Name, s.Tags,
         std::chrono::duration<double>(settings.refresh + settings.queryTimeout).count()});
  }
  return catalog;
}

void healthServer::reconfigure(const shell::configType& cfg) {
  catalog_.store(makeCatalog(cfg));
}

Response healthServer::handleHealth(const Request& req) const {
  const auto tag = tagParameter(req);
  // Read once, so that every server in the reply is judged against the same instant.
  const double now = nowSeconds();
  const auto catalog = catalog_.load();
  std::vector<ServerHealth> list;
  for (const auto& s : catalog->servers) {
    if (tag && std::ranges::find(s.tags, *tag) == s.tags.end()) continue;
    // A server without a snapshot is not skipped: the null pointer goes on to healthInputOf, and
    // the server appears in the list and the counts like the others.
    const auto snapshot = table_.get(s.name);
    list.push_back(
        evaluateHealth(s.name, healthInputOf(snapshot.get(), now, s.staleAfter), catalog->limits));
  }
  // Stable, so servers that healthBefore does not tell apart stay in configuration order.
  std::ranges::stable_sort(list, healthBefore);
  // Indexed by the numeric value of HealthState, so each state must lie within 0 to 4; adding one
  // means widening the array. Only servers that passed the tag filter are counted, and states
  // nobody is in are still written, with 0.
  std::array<int64_t, 5> counts{};
  for (const auto& h : list) ++counts[static_cast<size_t>(h.state)];
  return jsonReply(req, [&](json::Writer& w) {
    w.beginObject();
    w.key("counts").beginObject();
    for (size_t i = 0; i < counts.size(); ++i) {
      w.key(stateName(static_cast<HealthState>(i))).integer(counts[i]);
    }
    w.endObject();
    w.key("servers").beginArray();
    for (const auto& h : list) writeHealth(w, h);
    w.endArray();
    w.endObject();
  });
}

Response healthServer::handleServerHealth(const Request& req) const {
  const std::string_view name = req.pathValue("name");
  const auto catalog = catalog_.load();
  // The catalog decides whether a server is known, not the table. One that is configured but has
  // no snapshot yet gets a verdict, not a 404.
  const auto s = std::ranges::find(catalog->servers, name, &Server::name);
  if (s == catalog->servers.end()) {
    log::clientError("http: health: unknown server", {"server", log::ClientText(name)},
                     {"ip", clientIP(req)});
    return notFound();
  }
  const auto snapshot = table_.get(s->name);
  const auto h = evaluateHealth(s->name, healthInputOf(snapshot.get(), nowSeconds(), s->staleAfter),
                                catalog->limits);
  return jsonReply(req, [&](json::Writer& w) { writeHealth(w, h); });
}

Response healthServer::handleQueries(const Request& req) const {
  const std::string_view name = req.pathValue("name");
  const auto snapshot = table_.get(name);
  // Here a missing snapshot is a 404, even for a configured server, as there is no list to send.
  if (!snapshot) {
    log::clientError("http: addl info: no data for server", {"server", log::ClientText(name)},
                     {"ip", clientIP(req)});
    return notFound();
  }
  return jsonReply(req, [&](json::Writer& w) { model::writeJson(w, snapshot->LongQueries); });
}

Result<std::shared_ptr<healthServer>> registerHealthRoutes(const text::BasePath& basePath,
                                                           Router& mux,
                                                           const shell::configType& cfg,
                                                           const model::SnapshotTable& table) {
  auto health = std::make_shared<healthServer>(cfg, table);
  const std::string prefix = apiPrefix(basePath);
  // Each handler shares ownership of health. The caller gets the same object back, so a later
  // reconfigure on it reaches the registered routes.
  const Status registered[] = {
      mux.handle("GET " + prefix + "/health",
                 [health](const Request& req) { return health->handleHealth(req); }),
      mux.handle("GET " + prefix + "/health/{name}",
                 [health](const Request& req) { return health->handleServerHealth(req); }),
      mux.handle("GET " + prefix + "/server/{name}/queries",
                 [health](const Request& req) { return health->handleQueries(req); }),
  };
  for (const auto& s : registered) {
    if (!s) return std::unexpected(s.error());
  }
  return health;
}

}  // namespace skerry::web
