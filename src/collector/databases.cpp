/*
 * Builds the per-database part of a snapshot: reads one row of statistics per database, sums them
 * into totals, then adds backend counts, lock counts and sizes to the same list. The list is
 * sorted by oid as soon as it is read, and the later steps find their entry by binary search, so
 * nothing may reorder it or append to it in between. Sizes keep a schedule of their own that
 * outlives the cycle, and the last good reading is handed out again in cycles that do not query
 * them.
 */
#include "collector/databases.hpp"

#include <algorithm>
#include <string>

#include "collector/collector.hpp"
#include "collector/variants.hpp"
#include "model/server_data.hpp"
#include "pg/row.hpp"
#include "text/ascii.hpp"

namespace skerry::collector {

namespace {

using namespace std::chrono_literals;

// One row per database and one for the shared objects, with the database's
// recovery conflicts and wraparound ages beside its statistics.
constexpr std::string_view statsSql = R"sql(
	SELECT  S.datid, COALESCE(S.datname, ''), S.numbackends, S.xact_commit,
	        S.xact_rollback, S.blks_read, S.blks_hit, S.tup_returned,
	        S.tup_fetched, S.tup_inserted, S.tup_updated, S.tup_deleted,
	        S.conflicts, S.temp_files, S.temp_bytes, S.deadlocks,
	        S.blk_read_time, S.blk_write_time,
	        EXTRACT(EPOCH FROM S.stats_reset)::float8, S.checksum_failures,
	        EXTRACT(EPOCH FROM S.checksum_last_failure)::float8,
	        S.sessions, S.sessions_abandoned, S.sessions_fatal,
	        S.sessions_killed, S.session_time, S.active_time,
	        S.idle_in_transaction_time,
	        C.confl_tablespace, C.confl_lock, C.confl_snapshot,
	        C.confl_bufferpin, C.confl_deadlock, NULL::bigint,
	        CASE WHEN D.datallowconn THEN age(D.datfrozenxid) END,
	        CASE WHEN D.datallowconn THEN mxid_age(D.datminmxid) END
	FROM    pg_stat_database S
	LEFT JOIN pg_stat_database_conflicts C ON C.datid = S.datid
	LEFT JOIN pg_database D ON D.oid = S.datid)sql";

// From PostgreSQL 16 the conflicts view also counts those with logical slots.
constexpr std::string_view statsFrom16Sql = R"sql(
	SELECT  S.datid, COALESCE(S.datname, ''), S.numbackends, S.xact_commit,
	        S.xact_rollback, S.blks_read, S.blks_hit, S.tup_returned,
	        S.tup_fetched, S.tup_inserted, S.tup_updated, S.tup_deleted,
	        S.conflicts, S.temp_files, S.temp_bytes, S.deadlocks,
	        S.blk_read_time, S.blk_write_time,
	        EXTRACT(EPOCH FROM S.stats_reset)::float8, S.checksum_failures,
	        EXTRACT(EPOCH FROM S.checksum_last_failure)::float8,
	        S.sessions, S.sessions_abandoned, S.sessions_fatal,
	        S.sessions_killed, S.session_time, S.active_time,
	        S.idle_in_transaction_time,
	        C.confl_tablespace, C.confl_lock, C.confl_snapshot,
	        C.confl_bufferpin, C.confl_deadlock, C.confl_active_logicalslot,
	        CASE WHEN D.datallowconn THEN age(D.datfrozenxid) END,
	        CASE WHEN D.datallowconn THEN mxid_age(D.datminmxid) END
	FROM    pg_stat_database S
	LEFT JOIN pg_stat_database_conflicts C ON C.datid = S.datid
	LEFT JOIN pg_database D ON D.oid = S.datid)sql";

// Before PostgreSQL 14 the view counts no sessions.
constexpr std::string_view statsBefore14Sql = R"sql(
	SELECT  S.datid, COALESCE(S.datname, ''), S.numbackends, S.xact_commit,
	        S.xact_rollback, S.blks_read, S.blks_hit, S.tup_returned,
	        S.tup_fetched, S.tup_inserted, S.tup_updated, S.tup_deleted,
	        S.conflicts, S.temp_files, S.temp_bytes, S.deadlocks,
	        S.blk_read_time, S.blk_write_time,
	        EXTRACT(EPOCH FROM S.stats_reset)::float8, S.checksum_failures,
	        EXTRACT(EPOCH FROM S.checksum_last_failure)::float8,
	        NULL::bigint, NULL::bigint, NULL::bigint,
	        NULL::bigint, NULL::float8, NULL::float8,
	        NULL::float8,
	        C.confl_tablespace, C.confl_lock, C.confl_snapshot,
	        C.confl_bufferpin, C.confl_deadlock, NULL::bigint,
	        CASE WHEN D.datallowconn THEN age(D.datfrozenxid) END,
	        CASE WHEN D.datallowconn THEN mxid_age(D.datminmxid) END
	FROM    pg_stat_database S
	LEFT JOIN pg_stat_database_conflicts C ON C.datid = S.datid
	LEFT JOIN pg_database D ON D.oid = S.datid)sql";

// Each entry pairs a version number with a text. All three texts return the same 36 columns in the
// same order, with typed NULLs where a version lacks a counter, so that readStats can serve them
// all. A column added to one must be added to the others and to the scan.
constexpr Variant statsQueries[] = {
    {0, statsBefore14Sql}, {140000, statsSql}, {160000, statsFrom16Sql}};

// Locks held or awaited in a database; those on shared objects (database
// 0) and those of no database (transaction IDs) name none. Our own are left
// out: in a batch, one transaction holds those of every statement before.
constexpr std::string_view locksSql = R"sql(
	SELECT  database, mode, count(*)
	FROM    pg_locks
	WHERE   database IS NOT NULL AND pid IS DISTINCT FROM pg_backend_pid()
	GROUP BY database, mode)sql";

// Only the databases the role may read the size of: one it may not would
// fail the whole statement.
constexpr std::string_view sizesSql = R"sql(
	SELECT  oid, pg_database_size(oid)
	FROM    pg_database
	WHERE   has_database_privilege(oid, 'CONNECT')
	        OR pg_has_role('pg_read_all_stats', 'USAGE'))sql";

// A cycle this much before its due time still reads the sizes, at most.
constexpr std::chrono::nanoseconds earlyAtMost = 1s;

// The scan targets stand in the order of the select list; swapping two of the same type would
// compile and mix up the counters.
Status readStats(const pg::Row& row, model::databaseStats& s) {
  std::optional<int64_t> tablespace, lock, snapshot, bufferpin, deadlock, logicalSlot;
  auto st = row.scan(
      s.oid, s.datname, s.numBackends, s.xactCommit, s.xactRollback, s.blksRead, s.blksHit,
      s.tupReturned, s.tupFetched, s.tupInserted, s.tupUpdated, s.tupDeleted, s.conflicts,
      s.tempFiles, s.tempBytes, s.deadlocks, s.blkReadTime, s.blkWriteTime, s.statsReset,
      s.checksumFailures, s.checksumLastFailure, s.sessions, s.sessionsAbandoned, s.sessionsFatal,
      s.sessionsKilled, s.sessionTime, s.activeTime, s.idleInTransactionTime, tablespace, lock,
      snapshot, bufferpin, deadlock, logicalSlot, s.frozenXidAge, s.minMxidAge);
  if (!st) return st;
  s.datid = std::to_string(s.oid);
  // The conflict columns come from a LEFT JOIN, so a row without a match has NULL in all of them
  // and recovery stays unset. logicalSlot is not tested, because before PostgreSQL 16 it is NULL
  // even when the others are there; it is passed on as an optional.
  if (tablespace && lock && snapshot && bufferpin && deadlock) {
    s.recovery =
        model::recoveryConflicts{*tablespace, *lock, *snapshot, *bufferpin, *deadlock, logicalSlot};
  }
  return {};
}

// Adds one (database, mode, count) row to its entry. A mode missing from the table, or a database
// missing from the list, is skipped without an error, so a lock kind unknown here does not cost
// the whole section.
Status readLocks(const pg::Row& row, std::vector<model::databaseStats>& list) {
  int64_t oid = 0;
  std::string mode;
  int64_t count = 0;
  if (auto st = row.scan(oid, mode, count); !st) return st;
  const auto index = lockModeIndex(mode);
  auto* db = findDatabase(list, oid);
  if (index && db != nullptr && db->isDatabase()) db->locks[*index] += count;
  return {};
}

// Adds to whatever the entries already hold, so it must run once per list. Two backends in the
// same state with transaction ages of 5 and 12 seconds leave a count of 2 and a longest
// transaction of 12. Backends with no listed state are left out of both.
void countBackends(const std::vector<DatabaseBackend>& backends,
                   std::vector<model::databaseStats>& list) {
  for (const auto& be : backends) {
    auto* db = findDatabase(list, be.oid);
    if (db == nullptr || !db->isDatabase() || !be.state) continue;
    ++db->backends[*be.state];
    db->longestTransaction[*be.state] = std::max(db->longestTransaction[*be.state], be.age);
  }
}

// Sums every entry, the row for the shared objects included. The size is not summed here;
// fillDatabaseSizes sets it later on the same totals.
model::databaseTotals sum(const std::vector<model::databaseStats>& list) {
  model::databaseTotals t;
  for (const auto& s : list) {
    t.commits += s.xactCommit;
    t.rollbacks += s.xactRollback;
    t.tupInserted += s.tupInserted;
    t.tupUpdated += s.tupUpdated;
    t.tupDeleted += s.tupDeleted;
    t.tupFetched += s.tupFetched;
    t.tupReturned += s.tupReturned;
    t.blksRead += s.blksRead;
    t.blksHit += s.blksHit;
    t.tempBytes += s.tempBytes;
    t.deadlocks += s.deadlocks;
  }
  return t;
}

}  // namespace

std::string_view databaseStatsQuery(int64_t versionNum) {
  return pick(statsQueries, versionNum);
}

// Compares the state exactly, case included, unlike lockModeIndex.
std::optional<size_t> backendStateIndex(std::string_view state) {
  const auto at = std::ranges::find(model::backendStates, state);
  if (at == model::backendStates.end()) return std::nullopt;
  return static_cast<size_t>(at - model::backendStates.begin());
}

// Ignores case, so the table need not spell the modes just as pg_locks does.
std::optional<size_t> lockModeIndex(std::string_view mode) {
  const auto at = std::ranges::find_if(
      model::lockModes, [mode](std::string_view m) { return text::equalsNoCase(m, mode); });
  if (at == model::lockModes.end()) return std::nullopt;
  return static_cast<size_t>(at - model::lockModes.begin());
}

// Needs the list sorted by oid. lower_bound stops at the first entry not below oid, hence the
// equality check: in a list of 5 and 16384, a search for 100 lands on 16384 and gives null. The
// pointer goes stale once the list grows or is sorted again.
model::databaseStats* findDatabase(std::vector<model::databaseStats>& list, int64_t oid) {
  const auto at = std::ranges::lower_bound(list, oid, {}, &model::databaseStats::oid);
  return at != list.end() && at->oid == oid ? &*at : nullptr;
}

// A plan wins over the interval: the cycle that was planned reads the sizes even when it comes
// slightly before the interval is over.
bool SizeSchedule::due(Clock::time_point now) const {
  return planned_ || !last_ || now - *last_ >= every_;
}

// Clearing the plan makes it good for a single reading.
void SizeSchedule::read(Clock::time_point now) {
  last_ = now;
  planned_ = false;
}

// With a refresh of 2 s and an interval of 60 s, early is min(1 s, 0.5 s) = 0.5 s, so the next
// cycle is planned once 57.5 s have passed since the last reading. Taking a quarter of the refresh
// keeps the allowance small against short cycles. With no reading yet nothing is planned, but
// due() is true then anyway.
bool SizeSchedule::plan(Clock::time_point now, std::chrono::nanoseconds refresh) {
  const auto early = std::min(earlyAtMost, refresh / 4);
  planned_ = last_ && now + refresh - *last_ >= every_ - early;
  return planned_;
}

// The time of the last reading and a plan already made are kept.
void collector::setDatabaseSizeInterval(std::chrono::nanoseconds every) {
  sizeSchedule_.setInterval(every);
}

// Fills a local value and moves it into the snapshot only when every row was read, so a failure
// leaves d.Databases as it was and fillDatabases can tell that it must try again.
asio::awaitable<Status> collector::readDatabaseStats(model::serverData& d) {
  model::databasesInfo info;
  const auto stats = co_await query(databaseStatsQuery(d.VersionNum));
  auto st = stats.forEachRow([&](const pg::Row& row) {
    info.list.emplace_back();
    return readStats(row, info.list.back());
  });
  if (!st) co_return fail("failed to query pg_stat_database: " + st.error().message);
  // findDatabase depends on this order.
  std::ranges::sort(info.list, {}, &model::databaseStats::oid);
  d.Databases = std::move(info);
  co_return Status{};
}

// Statistics come first, since the other steps only add to entries already in the list. A failure
// there or in the locks ends the section before the sizes; what was filled until then stays in the
// snapshot.
asio::awaitable<Status> collector::fillDatabases(model::serverData& d) {
  // Read by the transaction count already, unless that failed.
  if (!d.Databases) {
    auto read = co_await readDatabaseStats(d);
    if (!read) co_return read;
  }
  auto& info = *d.Databases;
  // Must be set before fillDatabaseSizes, which dereferences it.
  d.DatabaseTotals = sum(info.list);

  // The backends come from the backend section's pass over pg_stat_activity.
  if (databaseBackends_) {
    countBackends(*databaseBackends_, info.list);
    // Tells counts that are truly zero from counts that were not read.
    info.backendsRead = true;
    // Dropped after use, so that a later cycle whose backend section fails does not count these
    // again.
    databaseBackends_.reset();
  }

  const auto locks = co_await query(locksSql);
  auto st = locks.forEachRow([&](const pg::Row& row) { return readLocks(row, info.list); });
  if (!st) {
    // Rows read before the failure have already been added; partial counts would pass for real
    // ones.
    for (auto& db : info.list) db.locks = {};
    co_return fail("failed to query pg_locks: " + st.error().message);
  }
  info.locksRead = true;
  co_return co_await fillDatabaseSizes(d, info);
}

// Reads the sizes if they are due, plans the next reading, then copies the latest known sizes into
// the list, whether or not this cycle read them.
asio::awaitable<Status> collector::fillDatabaseSizes(model::serverData& d,
                                                     model::databasesInfo& info) {
  // Taken once, so that due, read and plan all measure from the same instant.
  const auto now = SizeSchedule::Clock::now();
  Status st;
  if (sizeSchedule_.due(now)) {
    // Recorded before the outcome is known, and before plan() below, which counts from this
    // reading.
    sizeSchedule_.read(now);
    DatabaseSizes sizes;
    const auto r = co_await query(sizesSql);
    // Kept for the next cycle only when that one is to read them too (below).
    if (!cycleStatements_.empty() && cycleStatements_.back().data() == sizesSql.data()) {
      // The test compares addresses, not characters, so it matches only a view of this very
      // literal.
      cycleStatements_.pop_back();
    }
    // Collected apart from lastSizes_, so a reading that fails halfway leaves the previous one
    // whole.
    st = r.forEachRow([&](const pg::Row& row) {
      std::pair<int64_t, int64_t> size;
      auto read = row.scan(size.first, size.second);
      if (read) sizes.push_back(size);
      return read;
    });
    if (st) {
      std::ranges::sort(sizes);
      lastSizes_ = std::move(sizes);
      int64_t total = 0;
      for (const auto& [oid, bytes] : lastSizes_) total += bytes;
      // The total is set only in a cycle that read the sizes, and covers only the databases the
      // statement returned.
      d.DatabaseTotals->sizeBytes = total;
    } else {
      st = fail("failed to query pg_database_size: " + st.error().message);
    }
  }
  // Sent ahead with the next cycle's statements when that cycle is to read them.
  if (sizeSchedule_.plan(now, refresh_)) cycleStatements_.push_back(sizesSql);
  // Runs after a failed reading too, with the older sizes. A database dropped since that reading
  // is not found and is skipped; one created since has no size until the next.
  for (const auto& [oid, bytes] : lastSizes_) {
    if (auto* db = findDatabase(info.list, oid)) db->sizeBytes = bytes;
  }
  // Still the default success when no reading was due.
  co_return st;
}

}  // namespace skerry::collector
