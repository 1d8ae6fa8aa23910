#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "shell/health_config.hpp"
#include "shell/web_config.hpp"
#include "shell/web_users.hpp"

namespace skerry::shell {

// How statements reach the server: the simple query protocol, or prepared
// once per connection and executed with the extended protocol.
inline constexpr std::string_view querySimple = "simple";
inline constexpr std::string_view queryPrepared = "prepared";

// Limits of the configured durations; a zero duration means "not set".
inline constexpr std::chrono::nanoseconds maxRefresh = std::chrono::hours(12);
inline constexpr std::chrono::nanoseconds maxTimeout = std::chrono::minutes(5);
// A shorter refresh would run its cycles back to back against the server.
inline constexpr std::chrono::nanoseconds minRefresh = std::chrono::milliseconds(100);
// How long a history may be kept; "0s" keeps none, so unset is nullopt here.
inline constexpr std::chrono::nanoseconds maxHistory = std::chrono::hours(24);
inline constexpr std::chrono::nanoseconds minHistory = std::chrono::seconds(1);

// One monitored server. The field names are the configuration keys.
struct configServer {
  std::string Name;
  std::string ConnStr;
  std::chrono::nanoseconds Refresh{0};
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds QueryTimeout{0};
  // "simple" or "prepared"; empty means not set.
  std::string QueryMode = {};
  std::vector<std::string> Tags;
  std::optional<std::chrono::nanoseconds> History = {};
  // How long a query runs before it is listed as long-running.
  std::chrono::nanoseconds LongQuery{0};
  // Query texts read as "(hidden)"; unset means the top-level value.
  std::optional<bool> HideQueries = {};

  // The first problem found, in a fixed order of checks.
  Status IsValid() const;

  bool operator==(const configServer&) const = default;
};

// The whole configuration file.
struct configType {
  std::chrono::nanoseconds Refresh{0};
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds QueryTimeout{0};
  std::string QueryMode = {};
  // "I/N": collect only the servers of shard I of N; empty means all.
  std::string Shard = {};
  std::vector<configServer> Server;
  webType Web = {};
  std::optional<std::chrono::nanoseconds> History = {};
  std::chrono::nanoseconds LongQuery{0};
  healthConfig Health = {};
  bool HideQueries = false;
  // `[Web.Users]`: with any, every HTTP request must carry one of them.
  webUsers WebUsers;

  // The first problem found; the servers are checked last, in file order,
  // each on its own and then for a name that an earlier server has.
  Status IsValid() const;
};

// What the reader took in a way that may not be what was meant: a key that
// sets nothing, or a duration written as a bare integer of nanoseconds.
struct ConfigWarning {
  enum class Kind { unknownKey, durationWithoutUnit };
  Kind kind = Kind::unknownKey;
  std::string key;  // the dotted path as written, e.g. Server.Tgas
  int64_t line = 0;
  // The closest known key (empty when none is near), or the duration
  // written with a unit.
  std::string hint = {};
  std::string value = {};   // a duration: the integer as written
  std::string readAs = {};  // a duration: how it is read, e.g. 10ns

  // "unknown configuration key" or "duration without a unit".
  std::string_view message() const;
  // One sentence for a reader without the log, e.g. line 3: Refresh = 10
  // is read as 10ns; write "10s".
  std::string text() const;
};

// Decodes a TOML document into a configuration. A key sets the field of the
// same name, or else the field whose name it equals ignoring case; other
// keys set nothing and are reported in warnings, as are durations without a
// unit, in file order. Durations are duration text or integer nanoseconds.
// Errors name the line and, where known, the key.
Result<configType> decodeConfig(std::string_view text, std::vector<ConfigWarning>& warnings);
Result<configType> decodeConfig(std::string_view text);

// Reads and decodes the file at path. The error text is the whole start-up
// message: "failed to open config file: ..." or "syntax error in config
// file <path>: ...". The result is not yet validated.
Result<configType> loadConfig(const std::string& path, std::vector<ConfigWarning>& warnings);
Result<configType> loadConfig(const std::string& path);

}  // namespace skerry::shell
