#include "shell/reload.hpp"

#include <unordered_map>

#include "shell/effective.hpp"
#include "shell/shard.hpp"
#include "shell/tls_context.hpp"

namespace skerry::shell {

Result<configType> readConfigFile(const std::string& path, std::vector<ConfigWarning>& warnings,
                                  bool* decoded) {
  auto config = loadConfig(path, warnings);
  if (decoded != nullptr) *decoded = config.has_value();
  if (!config) return config;
  if (auto ok = config->IsValid(); !ok) {
    return fail("invalid config file " + path + ": " + ok.error().message);
  }
  if (config->Web.tls()) {
    // Read here so that a bad pair stops the start like any invalid setting.
    if (auto tls = loadTlsContext(config->Web); !tls) {
      return fail("invalid config file " + path + ": " + tls.error().message);
    }
  }
  // Servers of other shards are dropped before anything sees them: they are
  // not connected and appear nowhere, as if absent from the file.
  if (auto shard = parseShard(config->Shard)) {
    std::erase_if(config->Server, [&](const configServer& s) { return !shard->owns(s.Name); });
  }
  return config;
}

namespace {

// What a collector is made from, apart from the tags.
bool sameCollector(const configType& a, const configServer& sa, const configType& b,
                   const configServer& sb) {
  configServer ta = sa;
  configServer tb = sb;
  ta.Tags.clear();
  tb.Tags.clear();
  return ta == tb && effectiveSettings(a, sa) == effectiveSettings(b, sb);
}

}  // namespace

ConfigChange compareConfigs(const configType& running, const configType& next) {
  ConfigChange change;
  std::unordered_map<std::string_view, const configServer*> before;
  for (const auto& s : running.Server) before.emplace(s.Name, &s);
  for (const auto& s : next.Server) {
    const auto it = before.find(s.Name);
    if (it == before.end()) {
      change.added.push_back(s.Name);
      continue;
    }
    if (!sameCollector(running, *it->second, next, s)) change.changed.push_back(s.Name);
    before.erase(it);
  }
  for (const auto& s : running.Server) {
    if (before.contains(s.Name)) change.removed.push_back(s.Name);
  }
  // The listener and its TLS set-up are made once; renewed certificate files are picked up
  // by the listener itself.
  const auto restart = [&](const char* key, const auto& a, const auto& b) {
    if (a != b) change.needsRestart.emplace_back(key);
  };
  restart("Web.TLSCertFile", running.Web.TLSCertFile, next.Web.TLSCertFile);
  restart("Web.TLSKeyFile", running.Web.TLSKeyFile, next.Web.TLSKeyFile);
  restart("Web.TLSClientCAFile", running.Web.TLSClientCAFile, next.Web.TLSClientCAFile);
  restart("Web.TLSMinVersion", running.Web.TLSMinVersion, next.Web.TLSMinVersion);
  restart("Web.HSTS", running.Web.HSTS, next.Web.HSTS);
  return change;
}

}  // namespace skerry::shell
