#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "text/base_path.hpp"
#include "web/http/http_message.hpp"
#include "web/http/router.hpp"

namespace skerry::shell {
struct configType;
}
namespace skerry::ts {
class HistoryTable;
}

namespace skerry::web {

// The configured tags of every server, for the tag filter of the fleet's
// history.
using ServerTagMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// One server's history: a time column and a column per series, as
// `GET <base>/api/v1/history/{name}?since=T&step=S&series=a,b` answers.
Response handleServerHistory(const Request& req, const ts::HistoryTable& table,
                             std::chrono::system_clock::time_point now);
// A few series of every server, or of those with a tag, over one time
// column: `GET <base>/api/v1/history?series=a,b&since=T&step=S&tag=X`.
Response handleFleetHistory(const Request& req, const ts::HistoryTable& table,
                            const ServerTagMap& tags, std::chrono::system_clock::time_point now);

// The configured servers' tags that the fleet's route filters by; a reload replaces them.
class HistoryRoutes {
 public:
  explicit HistoryRoutes(const shell::configType& cfg) : tags_(makeTags(cfg)) {}
  void reconfigure(const shell::configType& cfg) { tags_.store(makeTags(cfg)); }
  std::shared_ptr<const ServerTagMap> tags() const { return tags_.load(); }

 private:
  static std::shared_ptr<const ServerTagMap> makeTags(const shell::configType& cfg);
  std::atomic<std::shared_ptr<const ServerTagMap>> tags_;
};

// Registers both routes on `mux`. The table must outlive every request.
Result<std::shared_ptr<HistoryRoutes>> registerHistoryRoutes(const text::BasePath& basePath,
                                                             Router& mux,
                                                             const shell::configType& cfg,
                                                             const ts::HistoryTable& table);

}  // namespace skerry::web
