/*
 * Answers Prometheus's HTTP service discovery with a JSON list of targets built from the
 * configured servers. The list is made once per configuration and kept behind an atomic shared
 * pointer, so requests render from a fixed snapshot while a reload swaps in a new one. Every
 * target in a reply has the same address and differs in its labels. That address is chosen per
 * request, and a Host header is used only after validAuthority accepts it.
 */
#include "web/metrics/discovery.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "json/writer.hpp"
#include "shell/config.hpp"
#include "text/ascii.hpp"
#include "text/url.hpp"

namespace skerry::web {

namespace {

bool labelChar(char c) {
  return text::isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// No ':' here, since validAuthority cuts the port off before it tests the host.
bool nameChar(char c) {
  return labelChar(c) || c == '-' || c == '.' || c == '~';
}

// The dot admits an IPv6 address whose tail is written in IPv4 form.
bool ipv6Char(char c) {
  return text::hexValue(c) >= 0 || c == ':' || c == '.';
}

// The external URL's host with its port, the scheme's own when it names none.
std::string externalAddress(const text::Url& url) {
  const std::string& host = url.host;
  // For a bracketed host the search for a port starts at the ']', past the address's own colons:
  // "[::1]:9000" is returned as it is, while "[::1]" gets the scheme's port.
  const size_t close = host.starts_with('[') ? host.find(']') : 0;
  if (close != std::string::npos && host.find(':', close) != std::string::npos) return host;
  return host + (url.scheme == "https" ? ":443" : ":80");
}

}  // namespace

// Works byte by byte, so "eu-west" gives "tag_eu_west" and a two-byte UTF-8 character gives two
// underscores. Different tags can meet in one name, as "a-b" and "a.b" do.
std::string tagLabelName(std::string_view tag) {
  std::string name = "tag_";
  for (char c : tag) name += labelChar(c) ? c : '_';
  return name;
}

bool validAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(1, close - 1);
    if (!std::ranges::all_of(host, ipv6Char)) return false;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    // An absent port becomes "0" just to pass the final test. A colon with nothing after it leaves
    // the port empty and is refused.
    port = rest.empty() ? "0" : rest.substr(1);
  } else {
    // Cutting at the first colon refuses IPv6 without brackets: "::1" leaves an empty host, and
    // "fe80::1" leaves the port ":1".
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? "0" : authority.substr(colon + 1);
    if (host.empty() || !std::ranges::all_of(host, nameChar)) return false;
  }
  return !port.empty() && port.size() <= 5 && std::ranges::all_of(port, text::isAsciiDigit);
}

Discovery::Discovery(const shell::configType& cfg, const text::BasePath& basePath,
                     std::string_view exturl)
    : targets_(makeTargets(cfg)), metricsPath_(basePath.under("/metrics")) {
  if (exturl.empty()) return;
  if (const auto url = text::parseUrl(exturl); url && !url->host.empty()) {
    externalAddress_ = externalAddress(*url);
    https_ = url->scheme == "https";
  }
}

std::shared_ptr<const Discovery::Targets> Discovery::makeTargets(const shell::configType& cfg) {
  auto targets = std::make_shared<Targets>();
  // Servers that share a name share one snapshot, so they are one target.
  std::unordered_map<std::string_view, size_t> indexOf;
  for (const auto& s : cfg.Server) {
    // The size before the push is the index the new target will get. The keys view the names in
    // cfg, which stay put, whereas strings inside the growing vector may move.
    const auto [at, added] = indexOf.try_emplace(s.Name, targets->size());
    if (added) targets->push_back({s.Name, {}});
    auto& labels = (*targets)[at->second].tagLabels;
    for (const auto& tag : s.Tags) {
      if (!tag.empty()) labels.push_back(tagLabelName(tag));
    }
  }
  for (auto& t : *targets) {
    // unique drops only neighbours, so the sort must come first. A repeated label would otherwise
    // be a repeated key in the JSON object.
    std::ranges::sort(t.tagLabels);
    const auto [first, last] = std::ranges::unique(t.tagLabels);
    t.tagLabels.erase(first, last);
  }
  // Must wait until the merging is done, as it makes the indexes in indexOf stale.
  std::ranges::sort(*targets, {}, &Target::name);
  return targets;
}

void Discovery::reconfigure(const shell::configType& cfg) {
  // A render already under way keeps the old list alive through its own pointer.
  targets_.store(makeTargets(cfg));
}

std::string Discovery::render(std::string_view address) const {
  const auto targets = targets_.load();
  std::string out;
  out.reserve(256 * targets->size() + 16);
  json::Writer w(out);
  w.beginArray();
  for (const auto& t : *targets) {
    w.beginObject();
    w.key("targets").beginArray().string(address).endArray();
    w.key("labels").beginObject();
    w.key("__metrics_path__").string(metricsPath_);
    w.key("__param_server").string(t.name);
    if (https_) w.key("__scheme__").string("https");
    // Set explicitly because Prometheus would otherwise fill it from the address, which these
    // targets share.
    w.key("instance").string(t.name);
    w.key("server").string(t.name);
    for (const auto& label : t.tagLabels) w.key(label).string("1");
    w.endObject();
    w.endObject();
  }
  w.endArray();
  out += '\n';
  return out;
}

std::string Discovery::targetAddress(const Request& req) const {
  if (!externalAddress_.empty()) return externalAddress_;
  const std::string_view host = req.header(http::field::host);
  if (validAuthority(host)) return std::string(host);
  return req.local;
}

Response Discovery::handle(const Request& req) const {
  Response res(http::status::ok, 11);
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-cache");
  res.body().assign(render(targetAddress(req)));
  return res;
}

Result<std::shared_ptr<Discovery>> registerDiscoveryRoute(const text::BasePath& basePath,
                                                          std::string_view exturl, Router& mux,
                                                          const shell::configType& cfg) {
  auto discovery = std::make_shared<Discovery>(cfg, basePath, exturl);
  auto registered = mux.handle("GET " + basePath.under("/api/v1/sd"),
                               [discovery](const Request& req) { return discovery->handle(req); });
  if (!registered) return std::unexpected(registered.error());
  return discovery;
}

}  // namespace skerry::web
