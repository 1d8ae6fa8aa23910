#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "model/database_stats.hpp"

namespace skerry::collector {

// The statements of the per-database section whose text depends on the
// server version.
std::string_view databaseStatsQuery(int64_t versionNum);

// The position of a backend state in model::backendStates, or of a lock
// mode as pg_locks writes it ("AccessShareLock") in model::lockModes;
// nothing for one not listed there.
std::optional<size_t> backendStateIndex(std::string_view state);
std::optional<size_t> lockModeIndex(std::string_view mode);

// The database of `oid` in a list in oid order, or null.
model::databaseStats* findDatabase(std::vector<model::databaseStats>& list, int64_t oid);

// When the database sizes are read: pg_database_size walks the data
// directory, so the sizes are read again only once `every` has passed, and
// the last reading is served in between.
class SizeSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SizeSchedule(std::chrono::nanoseconds every = std::chrono::minutes(1)) : every_(every) {}

  void setInterval(std::chrono::nanoseconds every) { every_ = every; }

  // Whether the cycle at `now` reads the sizes: the last cycle planned it,
  // or none were read for a whole interval.
  bool due(Clock::time_point now) const;
  // Records a reading (or a failed try, which waits as long) at `now`.
  void read(Clock::time_point now);
  // Whether the next cycle, expected `refresh` after `now`, will read them,
  // so that the statement can be sent ahead with the others. A cycle a
  // little early still counts, so that timer jitter does not put the
  // reading off by a whole cycle.
  bool plan(Clock::time_point now, std::chrono::nanoseconds refresh);

 private:
  std::chrono::nanoseconds every_;
  std::optional<Clock::time_point> last_;
  bool planned_ = false;
};

// A backend connected to a database, as the backend section reads it for the
// per-database section.
struct DatabaseBackend {
  int64_t oid = 0;
  std::optional<size_t> state;  // in model::backendStates
  double age = 0;               // of its transaction, in seconds; 0 when none
};

// The sizes of the last reading by database oid, in oid order.
using DatabaseSizes = std::vector<std::pair<int64_t, int64_t>>;

}  // namespace skerry::collector
