/*
 * Reads what the server's backends are doing and fills three parts of a snapshot: counts of
 * backends by state, the sessions idling in a transaction, and the sessions waiting for locks. The
 * counting pass also leaves notes in collector members: the backends per database, and whether the
 * idling or long-query list would have an entry. The idling section takes its note to skip its own
 * statement, so it profits only when it runs after the counting pass. The lock section uses a
 * cheap probe of its own for the same purpose. Rows come back through `query` and are decoded by
 * position, so each column list and its scan must change together.
 */
#include "collector/backends.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "collector/collector.hpp"
#include "collector/databases.hpp"
#include "collector/format.hpp"
#include "pg/row.hpp"

namespace skerry::collector {

namespace {

// The database and the exact transaction age are for the per-database
// section, so that one pass over pg_stat_activity serves both; the last
// column tells whether the long-query list would list the backend. The
// function under the view, whose joins give only names, which this
// statement does not read: the server plans it anew every cycle in simple
// mode.
constexpr std::string_view backendInfoSql = R"sql(
	SELECT  COALESCE(wait_event_type, ''), backend_type,
	        COALESCE(state, ''),
	        COALESCE(EXTRACT(EPOCH FROM now()-xact_start)::bigint, 0),
	        COALESCE(datid, 0),
	        COALESCE(EXTRACT(EPOCH FROM now()-xact_start), 0)::float8,
	        COALESCE(backend_type = 'client backend'
	            AND state IN ('active', 'fastpath function call')
	            AND query_start <= now() - interval '1 second'
	            AND pid <> pg_backend_pid(), false)
	FROM    pg_stat_get_activity(NULL))sql";

// Whether any backend waits for a lock: the blocked-backends statement, a
// join of ten relations that is costly to plan, runs only then.
constexpr std::string_view lockWaitsSql = "SELECT EXISTS (SELECT FROM pg_locks WHERE NOT granted)";

// The state is matched exactly, so sessions in 'idle in transaction (aborted)' are counted by
// `countBackend` but not listed here. `idling_since` is an elapsed time in microseconds, not a
// point in time. The order of the columns is that of the scan in `readIdlingInTx`.
constexpr std::string_view idlingInTxSql =
    R"sql(SELECT pid, COALESCE(datname, ''), COALESCE(usename, ''),
    COALESCE(application_name, ''),
    COALESCE(client_hostname, host(client_addr), '(unix)') AS from,
    (EXTRACT(EPOCH FROM now()-state_change)*1e6)::bigint AS idling_since,
    COALESCE(query, '') AS query
FROM pg_stat_activity
WHERE backend_type = 'client backend' AND state = 'idle in transaction'
ORDER BY datname ASC, application_name ASC, usename ASC, pid ASC)sql";

// Yields one row for each pair of a waiting lock and another process's entry on the same object.
// Columns that do not apply to a lock type are NULL in pg_locks, and a plain `=` would drop those
// pairs, hence IS NOT DISTINCT FROM. `groupBlocked` depends on the ordering by blocked_pid.
constexpr std::string_view blockedSql = R"sql(SELECT blocked_locks.pid AS blocked_pid,
    COALESCE(blocked_activity.usename, '') AS blocked_user,
    COALESCE(blocked_activity.datname, '') AS blocked_database,
    COALESCE(blocked_activity.application_name, '') AS blocked_application,
    COALESCE(blocked_activity.query, '') AS blocked_query,
    COALESCE(blocked_locks.locktype, '') AS lock_type,
    COALESCE(blocked_locks.mode, '') AS blocked_lock_mode,
    CASE
      WHEN blocked_locks.relation IS NOT NULL
      THEN pg_catalog.pg_namespace.nspname || '.' || pg_catalog.pg_class.relname
      ELSE NULL
    END AS relation,
    (EXTRACT(EPOCH FROM now()-blocked_locks.waitstart)*1e6)::bigint AS blocked_since,
    blocking_locks.pid AS blocking_pid,
    COALESCE(blocking_activity.usename, '') AS blocking_user,
    COALESCE(blocking_activity.datname, '') AS blocking_database,
    COALESCE(blocking_activity.application_name, '') AS blocking_application,
    COALESCE(blocking_activity.query, '') AS blocking_query,
    COALESCE(blocking_locks.mode, '') AS blocking_lock_mode
FROM pg_catalog.pg_locks         blocked_locks
JOIN pg_catalog.pg_stat_activity blocked_activity
    ON blocked_activity.pid = blocked_locks.pid
JOIN pg_catalog.pg_locks         blocking_locks
    ON blocking_locks.locktype = blocked_locks.locktype
    AND blocking_locks.database IS NOT DISTINCT FROM blocked_locks.database
    AND blocking_locks.relation IS NOT DISTINCT FROM blocked_locks.relation
    AND blocking_locks.page IS NOT DISTINCT FROM blocked_locks.page
    AND blocking_locks.tuple IS NOT DISTINCT FROM blocked_locks.tuple
    AND blocking_locks.virtualxid IS NOT DISTINCT FROM blocked_locks.virtualxid
    AND blocking_locks.transactionid IS NOT DISTINCT FROM blocked_locks.transactionid
    AND blocking_locks.classid IS NOT DISTINCT FROM blocked_locks.classid
    AND blocking_locks.objid IS NOT DISTINCT FROM blocked_locks.objid
    AND blocking_locks.objsubid IS NOT DISTINCT FROM blocked_locks.objsubid
    AND blocking_locks.pid != blocked_locks.pid
JOIN pg_catalog.pg_stat_activity blocking_activity
    ON blocking_activity.pid = blocking_locks.pid
LEFT JOIN pg_catalog.pg_class
    ON pg_class.oid = blocked_locks.relation
LEFT JOIN pg_catalog.pg_namespace
    ON pg_namespace.oid = pg_class.relnamespace
WHERE NOT blocked_locks.granted
ORDER BY blocked_pid ASC, blocking_pid ASC)sql";

// Adds one backend to exactly one count.
void countBackend(model::backendInfo& b, std::string_view waitEventType,
                  std::string_view backendType, std::string_view state) {
  // Tested first, so autovacuum workers, WAL senders and the like land here whatever their state
  // is.
  if (backendType != "client backend") {
    ++b.SystemBEs;
  } else if (state == "active") {
    // Only the wait type "Lock" counts as blocked; an active client waiting on "LWLock" or "IO"
    // still counts as running.
    ++(waitEventType == "Lock" ? b.ClientBEsBlocked : b.ClientBEsRunning);
  } else if (state.starts_with("idle in transaction")) {
    // The prefix also takes in "idle in transaction (aborted)".
    ++b.ClientBEsIdlingInTx;
  } else if (state == "idle") {
    ++b.ClientBEsIdling;
  } else {
    // Takes what is left, such as "fastpath function call", "disabled" or the empty string that
    // stands for a NULL state.
    ++b.ClientBEsOther;
  }
}

// `since` is optional because state_change can be NULL; the seconds then read 0.
Result<model::idlingInTxBEInfo> readIdlingInTx(const pg::Row& row) {
  model::idlingInTxBEInfo be;
  std::optional<int64_t> since;
  auto st = row.scan(be.PID, be.Datname, be.Usename, be.Appname, be.From, since, be.Query);
  if (!st) return std::unexpected(std::move(st.error()));
  be.Since = usecToDuration(since);
  be.SinceSeconds = usecToSeconds(since).value_or(0);
  return be;
}

// Fills both sides of one pair. The relation is NULL for locks on other things, such as a
// transaction ID, and for a relation this database's catalog does not hold; it then becomes an
// empty string. The wait start can be NULL for a moment after a wait begins, which gives 0
// seconds.
Result<model::combinedRow> readCombined(const pg::Row& row) {
  model::combinedRow r;
  auto& w = r.blocked;
  auto& b = r.blocking;
  std::optional<std::string> relation;
  std::optional<int64_t> since;
  auto st = row.scan(w.PID, w.Usename, w.Datname, w.Appname, w.Query, w.LockType, w.LockMode,
                     relation, since, b.PID, b.Usename, b.Datname, b.Appname, b.Query, b.LockMode);
  if (!st) return std::unexpected(std::move(st.error()));
  w.Relation = relation.value_or("");
  w.Since = usecToDuration(since);
  w.SinceSeconds = usecToSeconds(since).value_or(0);
  return r;
}

}  // namespace

std::vector<model::blockedBEInfo> groupBlocked(std::vector<model::combinedRow> rows) {
  std::vector<model::blockedBEInfo> out;
  for (auto& row : rows) {
    // Only the last entry is compared, so rows of one process must be adjacent. Pairs (10,20),
    // (10,30), (11,10) give 10 waiting for 20 and 30, then 11 waiting for 10; unsorted rows would
    // give a process several entries.
    if (out.empty() || out.back().PID != row.blocked.PID) {
      out.push_back(std::move(row.blocked));
      out.back().WaitingFor.clear();
    }
    // Moving `row.blocked` above leaves this member untouched, so the first row of a run adds its
    // other side too.
    out.back().WaitingFor.push_back(std::move(row.blocking));
  }
  return out;
}

asio::awaitable<Status> collector::fillBackendInfo(model::serverData& d) {
  const auto r = co_await query(backendInfoSql);
  int64_t oldestAge = 0;
  bool rowFailed = false;
  // Cleared before the rows are read, so that a failed pass leaves them unset and not with an
  // earlier cycle's answers.
  databaseBackends_.reset();
  idleInTxSeen_.reset();
  longQuerySeen_.reset();
  std::vector<DatabaseBackend> ofDatabases;
  // As the WHERE of the idling-in-transaction statement has it.
  bool idleInTx = false;
  bool longQuery = false;
  auto st = r.forEachRow([&](const pg::Row& row) -> Status {
    std::string waitEventType, backendType, state;
    int64_t age = 0;
    DatabaseBackend db;
    bool listedLong = false;
    if (auto read = row.scan(waitEventType, backendType, state, age, db.oid, db.age, listedLong);
        !read) {
      // Tells a row that could not be decoded from a statement that failed: only the former gets
      // the prefix below, while other errors are returned as they came.
      rowFailed = true;
      return read;
    }
    countBackend(d.Backends, waitEventType, backendType, state);
    idleInTx = idleInTx || (backendType == "client backend" && state == "idle in transaction");
    longQuery = longQuery || listedLong;
    // Taken over all backends, system processes included, in whole seconds.
    oldestAge = std::max(oldestAge, age);
    db.state = backendStateIndex(state);
    // The statement turns a NULL datid into 0, which marks a backend attached to no database.
    if (db.oid != 0 && db.state) ofDatabases.push_back(db);
    return {};
  });
  if (st) {
    databaseBackends_ = std::move(ofDatabases);
    idleInTxSeen_ = idleInTx;
    longQuerySeen_ = longQuery;
  }
  if (!st) {
    // Rows before the failing one have already been added to the counts, so the whole section is
    // marked and no partial sum passes for a total.
    d.Backends.setInvalid();
    if (rowFailed) co_return fail("failed to query pg_stat_activity: " + st.error().message);
    co_return st;
  }
  // The age is rounded to whole seconds, so 0 means no open transaction or one younger than about
  // half a second; both fields then keep their defaults.
  if (oldestAge != 0) {
    d.Backends.TxnsOpen = fmtDuration(std::chrono::seconds(oldestAge));
    d.Backends.TxnsOpenSeconds = durationSeconds(std::chrono::seconds(oldestAge));
  }
  co_return Status{};
}

asio::awaitable<Status> collector::fillIdlingInTxBEInfo(model::serverData& d) {
  // The backend section's pass saw none: in a batch it read the same
  // snapshot of the backends as this statement would.
  if (std::exchange(idleInTxSeen_, std::nullopt) == false) {
    // An engaged but empty list says that the section was read and found nothing, unlike an unset
    // one.
    d.IdlingInTxBEs.emplace();
    co_return Status{};
  }
  const auto r = co_await query(idlingInTxSql);
  auto list = r.collectRows<model::idlingInTxBEInfo>(readIdlingInTx);
  if (!list)
    co_return fail("failed to query pg_stat_activity: " + list.error().message, list.error().kind);
  d.IdlingInTxBEs = std::move(*list);
  co_return Status{};
}

asio::awaitable<Status> collector::fillBlockedBEInfo(model::serverData& d) {
  // When the waits cannot be told, the list is read.
  bool waiting = true;
  const auto waits = co_await query(lockWaitsSql);
  // A failed probe is not reported here; the full statement runs instead and its own error, if
  // any, is returned.
  if (!waits.scan(waiting)) waiting = true;
  if (!waiting) {
    d.BlockedBEs.emplace();
    co_return Status{};
  }
  const auto r = co_await query(blockedSql);
  auto rows = r.collectRows<model::combinedRow>(readCombined);
  if (!rows) {
    co_return fail("failed to query pg_stat_activity/pg_locks: " + rows.error().message,
                   rows.error().kind);
  }
  d.BlockedBEs = groupBlocked(std::move(*rows));
  co_return Status{};
}

}  // namespace skerry::collector
