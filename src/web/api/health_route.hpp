#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "shell/health_config.hpp"
#include "text/base_path.hpp"
#include "web/http/http_message.hpp"
#include "web/http/router.hpp"

namespace skerry::shell {
struct configType;
}
namespace skerry::model {
class SnapshotTable;
}

namespace skerry::web {

// The health of the configured servers and their long-running queries.
class healthServer {
 public:
  healthServer(const shell::configType& cfg, const model::SnapshotTable& table);

  // Every server, or those with the tag of "?tag=", problems first, with
  // the count of servers in each state.
  Response handleHealth(const Request& req) const;
  // One server's entry; 404 for a name that is not configured.
  Response handleServerHealth(const Request& req) const;
  // The long-running queries of one server; 404 without a snapshot.
  Response handleQueries(const Request& req) const;

  // Takes the servers and limits of a reloaded configuration; requests under way finish with
  // the ones they started with.
  void reconfigure(const shell::configType& cfg);

 private:
  struct Server {
    std::string name;
    std::vector<std::string> tags;
    double staleAfter;  // seconds: a refresh and the query time-out
  };
  struct Catalog {
    shell::healthConfig limits;
    std::vector<Server> servers;  // in configuration order, each name once
  };
  static std::shared_ptr<const Catalog> makeCatalog(const shell::configType& cfg);

  const model::SnapshotTable& table_;
  std::atomic<std::shared_ptr<const Catalog>> catalog_;
};

// Registers "GET <base>/api/v1/health", ".../health/{name}" and
// ".../server/{name}/queries". The table must outlive every request; the
// routes' server is given back for reloads.
Result<std::shared_ptr<healthServer>> registerHealthRoutes(const text::BasePath& basePath,
                                                           Router& mux,
                                                           const shell::configType& cfg,
                                                           const model::SnapshotTable& table);

}  // namespace skerry::web
