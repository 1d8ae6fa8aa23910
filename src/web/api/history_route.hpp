#pragma once

#include <chrono>
#include <map>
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

// Registers both routes on `mux`. The table must outlive every request.
Status registerHistoryRoutes(const text::BasePath& basePath, Router& mux,
                             const shell::configType& cfg, const ts::HistoryTable& table);

}  // namespace skerry::web
