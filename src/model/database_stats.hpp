#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skerry::model {

// The backend states that pg_stat_activity reports, in the order their
// series are listed.
inline constexpr std::array<std::string_view, 6> backendStates{
    "active",
    "idle",
    "idle in transaction",
    "idle in transaction (aborted)",
    "fastpath function call",
    "disabled",
};

// The table-level lock modes, lower case as their series name them, in the
// order they are listed.
inline constexpr std::array<std::string_view, 9> lockModes{
    "accessexclusivelock", "accesssharelock", "exclusivelock",         "rowexclusivelock",
    "rowsharelock",        "sharelock",       "sharerowexclusivelock", "shareupdateexclusivelock",
    "sireadlock",
};

// Queries of one database cancelled by recovery conflicts, by cause.
struct recoveryConflicts {
  int64_t tablespace = 0;
  int64_t lock = 0;
  int64_t snapshot = 0;
  int64_t bufferpin = 0;
  int64_t deadlock = 0;
  std::optional<int64_t> activeLogicalslot = {};  // from PostgreSQL 16
};

// What one cycle read of one database, counters as the server gives them:
// times in milliseconds, counts since the statistics were last reset.
struct databaseStats {
  // The database's oid, 0 for the row of the objects shared between
  // databases, whose name is empty; datid is its decimal text, the label.
  int64_t oid = 0;
  std::string datid = {};
  std::string datname = {};
  int64_t numBackends = 0;
  int64_t xactCommit = 0;
  int64_t xactRollback = 0;
  int64_t blksRead = 0;
  int64_t blksHit = 0;
  int64_t tupReturned = 0;
  int64_t tupFetched = 0;
  int64_t tupInserted = 0;
  int64_t tupUpdated = 0;
  int64_t tupDeleted = 0;
  int64_t conflicts = 0;
  int64_t tempFiles = 0;
  int64_t tempBytes = 0;
  int64_t deadlocks = 0;
  double blkReadTime = 0;
  double blkWriteTime = 0;
  // Unix seconds; nothing when the statistics were never reset.
  std::optional<double> statsReset = {};
  // Nothing when data checksums are off; the time of the last failure in
  // Unix seconds, nothing when none.
  std::optional<int64_t> checksumFailures = {};
  std::optional<double> checksumLastFailure = {};
  // Only from PostgreSQL 14 on.
  std::optional<int64_t> sessions = {};
  std::optional<int64_t> sessionsAbandoned = {};
  std::optional<int64_t> sessionsFatal = {};
  std::optional<int64_t> sessionsKilled = {};
  std::optional<double> sessionTime = {};
  std::optional<double> activeTime = {};
  std::optional<double> idleInTransactionTime = {};
  // Nothing for the shared row.
  std::optional<recoveryConflicts> recovery = {};
  // Ages in transactions of datfrozenxid and datminmxid, for databases
  // that allow connections.
  std::optional<int64_t> frozenXidAge = {};
  std::optional<int64_t> minMxidAge = {};
  // Backends connected to the database by state (in the order of
  // backendStates), and the age in seconds of their oldest transaction.
  std::array<int64_t, backendStates.size()> backends{};
  std::array<double, backendStates.size()> longestTransaction{};
  // Locks held or awaited in the database, by mode (order of lockModes).
  std::array<int64_t, lockModes.size()> locks{};
  // From the last reading of the sizes, which is not taken every cycle.
  std::optional<int64_t> sizeBytes = {};

  // A database of pg_database rather than the shared row.
  bool isDatabase() const { return oid != 0; }
};

// The per-database statistics of one cycle. The backend and lock counts
// are only meaningful where they were read.
struct databasesInfo {
  std::vector<databaseStats> list = {};  // in oid order
  bool backendsRead = false;
  bool locksRead = false;
};

}  // namespace skerry::model
