#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/health_config.hpp"

namespace skerry::model {
struct serverData;
}

namespace skerry::web {

// What the health rules read of one server. Times are Unix seconds. Each
// input has a value that means "nothing known", so a source that is not
// collected yet leaves it so and its rule stays quiet.
struct HealthInput {
  struct Slot {
    std::string_view name;
    double inactiveSeconds = 0;            // 0 where the server does not tell
    std::optional<int64_t> retainedBytes;  // the WAL it holds, where known
  };
  struct Subscription {
    std::string_view name;
    bool running = true;
    int64_t errors = 0;       // sync and apply errors
    double errorsRoseAt = 0;  // 0 when they have not been seen to rise
  };
  struct Wraparound {
    std::string_view database;
    int64_t age = 0;
  };

  double now = 0;
  bool collected = false;  // a snapshot exists
  std::string_view error;  // why the last cycle could not connect
  double fetchedAt = 0;
  double nextAt = 0;
  double downSince = 0;
  double staleAfter = 40;  // seconds that the next snapshot may be overdue
  // A standby: how far behind replay is, only while it is behind.
  std::optional<double> replayDelay;
  // A primary: its standby with the largest replay lag.
  std::string_view laggingStandby;
  std::optional<double> standbyLag;
  int64_t blocked = 0;
  double longestBlocked = 0;
  int64_t longestBlockedPid = 0;
  std::optional<double> oldestIdleInTx;
  int64_t oldestIdleInTxPid = 0;
  int64_t longQueries = 0;
  double longestQuery = 0;
  int64_t longestQueryPid = 0;
  // Failed archiving attempts since the last success; 0 when it works.
  int64_t archiveFailures = 0;
  std::vector<Slot> inactiveSlots;
  std::vector<Wraparound> wraparound;
  std::vector<Subscription> subscriptions;
};

enum class HealthState { down, stale, problems, pending, healthy };

struct HealthProblem {
  std::string_view kind;  // down, stale, replication_lag, blocked, ...
  bool critical = false;
  std::string text;  // plain words and numbers
  double value = 0;  // the number compared with the limit
};

struct ServerHealth {
  std::string name;
  HealthState state = HealthState::pending;
  double since = 0;         // down or stale: since when, else 0
  int64_t longQueries = 0;  // listed whether or not they count as a problem
  std::vector<HealthProblem> problems;
};

std::string_view stateName(HealthState s);

// The inputs of one server that its snapshot holds; `data` null before its
// first snapshot.
HealthInput healthInputOf(const model::serverData* data, double now, double staleAfter);

// The problems of one server against the limits (effective values).
ServerHealth evaluateHealth(std::string_view name, const HealthInput& in,
                            const shell::healthConfig& limits);

// Down, stale, then the most critical problems first; then by name.
bool healthBefore(const ServerHealth& a, const ServerHealth& b);

// A failed connect's message without libpq's "connection to server at …
// failed:" prefix, on at most two lines.
std::string connectCause(std::string_view error);

// An age in its two largest units: 42s, 5m 3s, 2h 5m, 3d 4h.
std::string ageText(double seconds);

}  // namespace skerry::web
