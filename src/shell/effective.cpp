/*
 * Resolves the settings one server runs with by trying its own value, then the file's, then a
 * built-in default. Durations where zero means unset go through firstNonZero, while the server's
 * History and HideQueries are optionals, so an explicit zero or false there still wins over the
 * file.
 */
#include "shell/effective.hpp"

namespace skerry::shell {

std::chrono::nanoseconds firstNonZero(std::initializer_list<std::chrono::nanoseconds> values) {
  for (const auto v : values) {
    if (v != std::chrono::nanoseconds::zero()) return v;
  }
  // Reached for an empty list or one holding nothing but zeros.
  return std::chrono::nanoseconds::zero();
}

EffectiveSettings effectiveSettings(const configType& config, const configServer& server) {
  return {
      .refresh = firstNonZero({server.Refresh, config.Refresh, defaultRefresh}),
      .connectTimeout =
          firstNonZero({server.ConnectTimeout, config.ConnectTimeout, defaultConnectTimeout}),
      .queryTimeout = firstNonZero({server.QueryTimeout, config.QueryTimeout, defaultQueryTimeout}),
      .prepared = (server.QueryMode.empty() ? config.QueryMode : server.QueryMode) == queryPrepared,
      .history = server.History.value_or(config.History.value_or(defaultHistory)),
      .longQuery = firstNonZero({server.LongQuery, config.LongQuery, defaultLongQuery}),
      .hideQueries = server.HideQueries.value_or(config.HideQueries),
  };
}

}  // namespace skerry::shell
