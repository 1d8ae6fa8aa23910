/*
 * Answers the JSON API from two sources: the shared snapshot table, and an immutable catalog drawn
 * from the configuration and swapped whole through an atomic pointer. A server's snapshot is
 * normally sent as text encoded beforehand, while the other JSON replies are written per request
 * through jsonReply. Event streams are passed on to EventStreams. registerApiRoutes creates the
 * apiServer and gives each route handler a shared pointer to it, so it lives as long as a handler
 * does.
 */
#include "web/api/api.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "log/limiter.hpp"
#include "log/log.hpp"
#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "shell/config.hpp"
#include "shell/effective.hpp"
#include "shell/version.hpp"
#include "text/duration.hpp"
#include "web/http/compress.hpp"
#include "web/http/real_ip.hpp"

namespace skerry::web {

namespace {

constexpr std::string_view jsonWriteFailed = "failed to write json to http client";

// Handed to EncodedSnapshot::packed as the function that does the compressing. Every packing other
// than gzip is taken as deflate. A failure is logged and gives nullopt, and handleServer falls
// back to the plain JSON when it gets no packed text.
std::optional<std::string> packSnapshot(model::EncodedSnapshot::Packing packing,
                                        std::string_view json) {
  auto packed = compressBytes(
      packing == model::EncodedSnapshot::gzip ? Encoding::gzip : Encoding::deflate, json);
  if (!packed) {
    log::warn("failed to compress response", {"error", packed.error()});
    return std::nullopt;
  }
  return std::move(*packed);
}

void writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

}  // namespace

// Members come out in the order of the calls, so a new one has to be written at its alphabetical
// place to keep the key order. The top-level times are read straight from cfg, while those of a
// server go through effectiveSettings.
std::string makeCfgInfo(const shell::configType& cfg, std::string_view version) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("connect_timeout").string(text::durationText(cfg.ConnectTimeout));
  w.key("query_timeout").string(text::durationText(cfg.QueryTimeout));
  w.key("refresh").string(text::durationText(cfg.Refresh));
  w.key("servers").beginArray();
  for (const auto& s : cfg.Server) {
    const auto settings = shell::effectiveSettings(cfg, s);
    w.beginObject();
    w.key("connect_timeout").string(text::durationText(settings.connectTimeout));
    w.key("name").string(s.Name);
    w.key("query_timeout").string(text::durationText(settings.queryTimeout));
    w.key("refresh").string(text::durationText(settings.refresh));
    w.key("tags");
    // A server without tags has null here, not an empty array.
    if (s.Tags.empty()) {
      w.null();
    } else {
      writeStrings(w, s.Tags);
    }
    w.endObject();
  }
  w.endArray();
  w.key("version").string(version);
  w.endObject();
  return out;
}

std::string apiPrefix(const text::BasePath& basePath) {
  return basePath.under("/api/v1");
}

// encode runs to its end before this returns, so the handlers can pass lambdas that capture their
// locals by reference.
Response jsonReply(const Request& req, const std::function<void(json::Writer&)>& encode,
                   std::size_t reserve) {
  Response res(http::status::ok, 11);
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-cache");
  // The text is written straight into the reply's body, so out must not be used once res has been
  // returned.
  std::string& out = res.body().text();
  out.reserve(reserve);
  json::Writer w(out);
  encode(w);
  // The writer is asked for its status only once encode is done. Text written up to an error is
  // dropped together with res, because a fresh reply is returned in its place.
  if (!w.ok()) {
    log::clientWarn(jsonWriteFailed, {"error", w.status().error()}, {"ip", clientIP(req)});
    return textReply(http::status::internal_server_error, "Internal Server Error");
  }
  out += '\n';
  res.body().failureMessage = jsonWriteFailed;
  return res;
}

apiServer::apiServer(const shell::configType& cfg, const model::SnapshotTable& table,
                     std::shared_ptr<EventBus> bus, StreamTiming timing)
    : table_(table), catalog_(makeCatalog(cfg)), streams_(std::move(bus), timing) {}

// The summary is rendered once per configuration, so a request only has to paste it in. Names and
// tags are copied, which leaves the catalog independent of cfg.
std::shared_ptr<const apiServer::Catalog> apiServer::makeCatalog(const shell::configType& cfg) {
  auto catalog = std::make_shared<Catalog>();
  for (const auto& s : cfg.Server) catalog->servers.push_back({s.Name, s.Tags});
  catalog->cfgInfo = makeCfgInfo(cfg, shell::mkversion());
  return catalog;
}

void apiServer::reconfigure(const shell::configType& cfg) {
  // The new catalog is complete before it is stored, so a concurrent request sees either the old
  // one or the new one, never a mixture.
  catalog_.store(makeCatalog(cfg));
}

Response apiServer::handleInfo(const Request& req) const {
  const auto catalog = catalog_.load();
  auto names = table_.names();
  // The binary search below needs the names sorted; the reply lists them in this order too.
  if (names) std::sort(names->begin(), names->end());
  // The keys are views into the catalog's tag strings. They stay valid across a reconfigure
  // because the local shared pointer holds the catalog until the reply is written.
  std::map<std::string_view, std::vector<std::string>> tags;
  if (names) {
    for (const auto& s : catalog->servers) {
      // Only servers present in the table count towards a tag. With a tagged x, b tagged x and y,
      // and only a in the table, the result is x with a, and y does not appear at all. Within a
      // tag the servers keep their configuration order.
      if (!std::binary_search(names->begin(), names->end(), s.name)) continue;
      for (const auto& tag : s.tags) tags[tag].push_back(s.name);
    }
  }
  return jsonReply(req, [&](json::Writer& w) {
    w.beginObject();
    w.key("names");
    if (names) {
      writeStrings(w, *names);
    } else {
      w.null();
    }
    w.key("tags").beginObject();
    for (const auto& [tag, list] : tags) {
      w.key(tag);
      writeStrings(w, list);
    }
    w.endObject();
    // cfgInfo is JSON text already; written as a string it would arrive quoted and escaped.
    w.key("cfginfo").raw(catalog->cfgInfo);
    w.endObject();
  });
}

Response apiServer::handleServer(const Request& req) const {
  const std::string_view name = req.pathValue("name");
  // The document made when the snapshot was stored, in the encoding the
  // middleware would choose, compressed once for every request.
  if (auto encoded = table_.getEncoded(name)) {
    Response res(http::status::ok, 11);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-cache");
    res.body().failureMessage = jsonWriteFailed;
    const Encoding encoding = replyEncoding(*req.msg);
    if (encoding != Encoding::none) {
      const auto packing = encoding == Encoding::gzip ? model::EncodedSnapshot::gzip
                                                      : model::EncodedSnapshot::deflate;
      const std::string* packed = encoded->packed(packing, packSnapshot);
      // The encoding header is set only once there is packed text. Without it control falls
      // through to the plain JSON below, which must not carry that header.
      if (packed != nullptr) {
        res.set(http::field::content_encoding, encodingName(encoding));
        // encoded goes along with the text, since the local hold on it ends when this function
        // returns and the body is still to be sent.
        res.body().share(encoded, *packed);
        return res;
      }
    }
    res.body().share(encoded, encoded->json());
    return res;
  }
  // Reached only when the table had no encoded text. No snapshot at all means 404; a snapshot
  // without its text is encoded again, so that jsonReply meets the error and reports it.
  auto snapshot = table_.get(name);
  if (!snapshot) {
    log::clientError("http: no data for server", {"server", log::ClientText(name)},
                     {"ip", clientIP(req)});
    return notFound();
  }
  // Stored but not encodable: the writer's error, as the reply says.
  return jsonReply(req, [&](json::Writer& w) { model::writeJson(w, *snapshot); });
}

// The server is looked up before the property, so a request wrong in both is logged as having no
// data. Both cases end in 404. The local snapshot pointer keeps the lists alive while they are
// encoded.
Response apiServer::handleServerAddlInfo(const Request& req) const {
  const std::string_view name = req.pathValue("name");
  auto snapshot = table_.get(name);
  if (!snapshot) {
    log::clientError("http: addl info: no data for server", {"server", log::ClientText(name)},
                     {"ip", clientIP(req)});
    return notFound();
  }
  const std::string_view propname = req.pathValue("propname");
  if (propname == "client_bes_blocked") {
    return jsonReply(req, [&](json::Writer& w) { model::writeJson(w, snapshot->BlockedBEs); });
  }
  if (propname == "client_bes_idling_in_tx") {
    return jsonReply(req, [&](json::Writer& w) { model::writeJson(w, snapshot->IdlingInTxBEs); });
  }
  log::clientError("http: addl info: unknown propname", {"server", log::ClientText(name)},
                   {"propname", log::ClientText(propname)}, {"ip", clientIP(req)});
  return notFound();
}

Result<std::shared_ptr<apiServer>> registerApiRoutes(const text::BasePath& basePath, Router& mux,
                                                     const shell::configType& cfg,
                                                     const model::SnapshotTable& table,
                                                     std::shared_ptr<EventBus> bus,
                                                     StreamTiming timing) {
  auto api = std::make_shared<apiServer>(cfg, table, std::move(bus), timing);
  const std::string prefix = apiPrefix(basePath);
  // All four registrations are attempted before the loop looks at the results. The error returned
  // is the first in list order, even if later routes failed as well.
  const Status registered[] = {
      mux.handleStream("GET " + prefix + "/events",
                       [api](const Request& req, StreamConnection& conn) {
                         return api->streams().handleSSE(req, conn);
                       }),
      mux.handle("GET " + prefix + "/info",
                 [api](const Request& req) { return api->handleInfo(req); }),
      mux.handle("GET " + prefix + "/server/{name}",
                 [api](const Request& req) { return api->handleServer(req); }),
      mux.handle("GET " + prefix + "/server/{name}/{propname}",
                 [api](const Request& req) { return api->handleServerAddlInfo(req); }),
  };
  for (const auto& s : registered) {
    if (!s) return std::unexpected(s.error());
  }
  return api;
}

}  // namespace skerry::web
