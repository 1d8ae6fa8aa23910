#pragma once

#include <string_view>

#include "error.hpp"
#include "text/base_path.hpp"
#include "web/http/http_message.hpp"
#include "web/http/router.hpp"

namespace skerry::model {
class SnapshotTable;
}

namespace skerry::web {

// Every latest snapshot in one reply: a JSON object from server name (in
// name order) to the document that the single-server route gives. A page
// that shows hundreds of servers reads them all at once instead of queueing
// one request per server behind the browser's few connections per host.
Response handleServers(const Request& req, const model::SnapshotTable& table);

// Registers "GET <base>/api/v1/servers" on `mux`. The table must outlive
// every request.
Status registerServersRoute(const text::BasePath& basePath, Router& mux,
                            const model::SnapshotTable& table);

}  // namespace skerry::web
