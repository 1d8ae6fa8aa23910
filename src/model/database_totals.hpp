#pragma once

#include <cstdint>
#include <optional>

namespace skerry::model {

// The per-database statistics of one server summed over its databases, as
// raw counters: a history turns them into rates.
struct databaseTotals {
  int64_t commits = 0;
  int64_t rollbacks = 0;
  int64_t tupInserted = 0;
  int64_t tupUpdated = 0;
  int64_t tupDeleted = 0;
  int64_t tupFetched = 0;
  int64_t tupReturned = 0;
  int64_t blksRead = 0;
  int64_t blksHit = 0;
  int64_t tempBytes = 0;
  int64_t deadlocks = 0;
  // The sum of the database sizes, only in the cycles that read them.
  std::optional<int64_t> sizeBytes;
};

}  // namespace skerry::model
