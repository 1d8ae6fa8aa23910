#include "web/api/servers_route.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "web/api/api.hpp"

namespace skerry::web {

Response handleServers(const Request& req, const model::SnapshotTable& table) {
  auto names = table.names();
  if (names) std::sort(names->begin(), names->end());
  return jsonReply(req, [&](json::Writer& w) {
    w.beginObject();
    for (const auto& name : names.value_or(std::vector<std::string>{})) {
      // The document made when the snapshot was stored, without its newline.
      if (auto encoded = table.getEncoded(name)) {
        std::string_view json = encoded->json();
        json.remove_suffix(1);
        w.key(name).raw(json);
        continue;
      }
      // Entries are never removed, so every listed name still has its
      // snapshot; one the writer refused fails the reply as it would alone.
      auto snapshot = table.get(name);
      if (!snapshot) continue;
      w.key(name);
      model::writeJson(w, *snapshot);
    }
    w.endObject();
  });
}

Status registerServersRoute(const text::BasePath& basePath, Router& mux,
                            const model::SnapshotTable& table) {
  return mux.handle("GET " + apiPrefix(basePath) + "/servers",
                    [&table](const Request& req) { return handleServers(req, table); });
}

}  // namespace skerry::web
