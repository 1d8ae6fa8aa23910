#pragma once

#include <string>
#include <vector>

#include "error.hpp"
#include "shell/config.hpp"

namespace skerry::shell {

// Reads and validates the configuration file as start-up does, and keeps only the servers of
// the configured shard. The error is the whole message start-up prints after "error: ";
// `decoded` tells a file that was read but is not valid from one that could not be read.
Result<configType> readConfigFile(const std::string& path, std::vector<ConfigWarning>& warnings,
                                  bool* decoded = nullptr);

// What a reload changes: servers by name, each list in the new file's order (removed ones in
// the old file's). A server is changed when anything its collector is made from differs; a
// change of its tags alone changes only what the web side shows.
struct ConfigChange {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> changed;
  // Settings that only a restart applies, which keep their running values.
  std::vector<std::string> needsRestart;

  bool collectorsChange() const { return !added.empty() || !removed.empty() || !changed.empty(); }
};

ConfigChange compareConfigs(const configType& running, const configType& next);

}  // namespace skerry::shell
