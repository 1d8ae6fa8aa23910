#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "text/base_path.hpp"
#include "web/http/http_message.hpp"
#include "web/http/router.hpp"

namespace skerry::shell {
struct configType;
}

namespace skerry::web {

// Prometheus's HTTP service discovery: one target group per configured
// server, each the daemon's own address with the parameter that makes the
// scrape that server's target. Labels: `instance` and `server` are the
// server's name, and each tag gives `tag_<name>="1"`, its characters
// outside [a-zA-Z0-9_] written as "_".
class Discovery {
 public:
  // `exturl` is the external URL, or empty.
  Discovery(const shell::configType& cfg, const text::BasePath& basePath, std::string_view exturl);

  // The target groups for a daemon reached at `address` (host:port).
  std::string render(std::string_view address) const;
  // The address that the targets name: the external URL's host and port
  // when there is one, else the Host that the request came to, else the
  // address of the connection's own end.
  std::string targetAddress(const Request& req) const;

  Response handle(const Request& req) const;

  // Takes the servers of a reloaded configuration.
  void reconfigure(const shell::configType& cfg);

 private:
  struct Target {
    std::string name;
    std::vector<std::string> tagLabels;  // sorted, distinct
  };
  using Targets = std::vector<Target>;  // distinct names, in name order
  static std::shared_ptr<const Targets> makeTargets(const shell::configType& cfg);

  std::atomic<std::shared_ptr<const Targets>> targets_;
  std::string metricsPath_;
  std::string externalAddress_;  // empty without an external URL
  bool https_ = false;
};

// "tag_" and the tag with each character that a label name may not hold
// written as "_".
std::string tagLabelName(std::string_view tag);

// Whether `authority` is host[:port] as a target address may be: a name or
// IPv4 address, or an IPv6 address in brackets, and a numeric port.
bool validAuthority(std::string_view authority);

// Registers "GET <base>/api/v1/sd" on `mux`; the route's discovery is given back for reloads.
Result<std::shared_ptr<Discovery>> registerDiscoveryRoute(const text::BasePath& basePath,
                                                          std::string_view exturl, Router& mux,
                                                          const shell::configType& cfg);

}  // namespace skerry::web
