#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "text/base_path.hpp"
#include "web/http/http_message.hpp"
#include "web/http/router.hpp"
#include "web/metrics/exposition.hpp"

namespace skerry::shell {
struct configType;
}
namespace skerry::model {
class SnapshotTable;
}

namespace skerry::web {

// The latest snapshot of every configured server in the Prometheus text
// formats, rendered from memory at request time: a scrape runs no query
// and changes no snapshot. Every series carries the label `server`; none
// carries a pid, query text, user or client address.
//
// "?server=NAME" makes the reply one server's target: its families alone,
// without the daemon's own, and without the label `server`, which the
// discovered target sets (a scraped label of the same name would be kept
// as "exported_server"). "?daemon=1" makes it the daemon's own target
// beside those: its build, shard and process families alone. Other query
// parameters are ignored.
class MetricsRenderer {
 public:
  MetricsRenderer(const shell::configType& cfg, const model::SnapshotTable& table,
                  std::string version);

  // Appends the whole reply to `out`.
  void render(ExpositionFormat format, std::string& out) const;
  // Appends the reply of one server's target; false for a name that is not
  // configured.
  bool renderServer(ExpositionFormat format, std::string_view name, std::string& out) const;

  Response handle(const Request& req) const;

  // Takes the servers of a reloaded configuration; scrapes under way finish with the ones
  // they started with.
  void reconfigure(const shell::configType& cfg);

 private:
  void renderDaemon(Exposition& e) const;

  struct Server {
    std::string name;
    std::vector<std::string> tags;
    double refreshSeconds;
  };
  using Servers = std::vector<Server>;  // distinct names, in name order
  static std::shared_ptr<const Servers> makeServers(const shell::configType& cfg);

  const model::SnapshotTable& table_;
  std::atomic<std::shared_ptr<const Servers>> servers_;
  std::string version_;
  std::string shardIndex_;
  std::string shardCount_;
  // The size of the last reply, to reserve the next one in one step.
  mutable std::atomic<size_t> lastSize_{0};
  mutable std::atomic<size_t> lastServerSize_{0};
};

// The value of the query parameter `name` in a request target, decoded as
// a form ("+" is a space); nullopt when absent, an error for a bad escape or
// a parameter given twice.
Result<std::optional<std::string>> queryValue(std::string_view target, std::string_view name);

// Registers "GET <base>/metrics" on `mux`. The table must outlive every
// request; the renderer is given back for reloads.
Result<std::shared_ptr<MetricsRenderer>> registerMetricsRoute(const text::BasePath& basePath,
                                                              Router& mux,
                                                              const shell::configType& cfg,
                                                              const model::SnapshotTable& table);

}  // namespace skerry::web
