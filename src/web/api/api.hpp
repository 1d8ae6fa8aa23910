#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/writer.hpp"
#include "text/base_path.hpp"
#include "web/http/http_message.hpp"
#include "web/http/router.hpp"
#include "web/stream/event_stream.hpp"

namespace skerry::shell {
struct configType;
}
namespace skerry::model {
class SnapshotTable;
}

namespace skerry::web {

// The configuration summary sent as `cfginfo`, as JSON text: members in
// key order, the top-level times as configured ("0s" when unset), each
// server with its effective times.
std::string makeCfgInfo(const shell::configType& cfg, std::string_view version);

// The routes' common prefix: the base path trimmed, without one trailing
// "/", followed by "/api/v1".
std::string apiPrefix(const text::BasePath& basePath);

// The reply of every successful API request: the JSON text of what `encode`
// writes, a newline, no caching. An encoding error is logged and answered
// with 500. `reserve` is the room the text starts with.
Response jsonReply(const Request& req, const std::function<void(json::Writer&)>& encode,
                   std::size_t reserve = 4096);

// The read-only JSON API and the event-stream route.
class apiServer {
 public:
  apiServer(const shell::configType& cfg, const model::SnapshotTable& table,
            std::shared_ptr<EventBus> bus, StreamTiming timing);

  Response handleInfo(const Request& req) const;
  Response handleServer(const Request& req) const;
  Response handleServerAddlInfo(const Request& req) const;
  const EventStreams& streams() const { return streams_; }

  // Takes the servers and the summary of a reloaded configuration; requests under way
  // finish with the ones they started with.
  void reconfigure(const shell::configType& cfg);

 private:
  struct ServerTags {
    std::string name;
    std::vector<std::string> tags;
  };
  struct Catalog {
    std::vector<ServerTags> servers;  // in configuration order
    std::string cfgInfo;
  };
  static std::shared_ptr<const Catalog> makeCatalog(const shell::configType& cfg);

  const model::SnapshotTable& table_;
  std::atomic<std::shared_ptr<const Catalog>> catalog_;
  EventStreams streams_;
};

// Builds the configuration summary and registers the four routes under the
// base path on `mux`. The table must outlive every request.
Result<std::shared_ptr<apiServer>> registerApiRoutes(const text::BasePath& basePath, Router& mux,
                                                     const shell::configType& cfg,
                                                     const model::SnapshotTable& table,
                                                     std::shared_ptr<EventBus> bus,
                                                     StreamTiming timing = {});

}  // namespace skerry::web
