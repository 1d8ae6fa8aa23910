/*
 * Turns a server's snapshot of database statistics into Prometheus samples. A table pairs each
 * family's declaration with an emit function, and most of these are templates instantiated on the
 * struct member they read. They walk the snapshot's rows through shared helpers, which yield
 * nothing when the server is not connected or has no database list, so the family then gets no
 * series for that server. Exposition::begin must have been called with the entry's family before
 * its emit function runs, because each sample is written under the name set there.
 */
#include "web/metrics/database_families.hpp"

#include <cstdint>
#include <limits>
#include <optional>

namespace skerry::web {

namespace {

using model::databaseStats;

// Reaches the output through the double overload of sample, which writes it as "NaN".
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// Visits every row, that of the shared objects included. With no rows to visit nothing is sampled,
// so this server does not cause the family's HELP and TYPE lines to be written.
template <class F>
void forEachRow(const View& v, F f) {
  // live() has to come first: it is also the null check for v.data, which the second test
  // dereferences.
  if (!v.live() || !v.data->Databases) return;
  for (const auto& s : v.data->Databases->list) f(s);
}

// Only the databases, not the row of the shared objects.
template <class F>
void forEachDatabase(const View& v, F f) {
  forEachRow(v, [&](const databaseStats& s) {
    if (s.isDatabase()) f(s);
  });
}

// The value keeps its own type up to the call, so overload resolution picks the writer: an int64_t
// is printed digit for digit, a double in its shortest form. A plain int would not compile here,
// as it converts equally well to both.
void statSample(Exposition& e, const View& v, const databaseStats& s, auto value) {
  e.sample({{"server", v.name}, {"datid", s.datid}, {"datname", s.datname}}, value);
}

// The member is a template argument, not a parameter, so that each instantiation is a plain
// function with the signature of Emit and its address can stand in the table.
template <auto member>
void stat(Exposition& e, const View& v) {
  forEachRow(v, [&](const databaseStats& s) { statSample(e, v, s, s.*member); });
}

// A value the server may leave NULL, which the series give as NaN.
template <auto member>
void statOrNaN(Exposition& e, const View& v) {
  forEachRow(v, [&](const databaseStats& s) {
    const auto& value = s.*member;
    // Both arms are double, so a row without a value still gets a series, unlike in statIfPresent.
    statSample(e, v, s, value ? static_cast<double>(*value) : notANumber);
  });
}

// A value that older servers do not have: no series there.
template <auto member>
void statIfPresent(Exposition& e, const View& v) {
  forEachRow(v, [&](const databaseStats& s) {
    // Tests whether a value is there, not what it is: a present 0 is written as 0, and only an
    // absent value drops the series.
    if (const auto& value = s.*member) statSample(e, v, s, *value);
  });
}

// Rows that carry no recovery counters are skipped, not reported as 0.
template <int64_t model::recoveryConflicts::*member>
void conflict(Exposition& e, const View& v) {
  forEachRow(v, [&](const databaseStats& s) {
    if (s.recovery) statSample(e, v, s, (*s.recovery).*member);
  });
}

// Stands apart from conflict because this counter is itself optional, so it needs a second
// presence test and does not fit that template's int64_t member pointer.
void logicalSlotConflicts(Exposition& e, const View& v) {
  forEachRow(v, [&](const databaseStats& s) {
    if (s.recovery && s.recovery->activeLogicalslot) {
      statSample(e, v, s, *s.recovery->activeLogicalslot);
    }
  });
}

// Writes one series per database and state, zeros included: 3 databases and an array of 5 states
// give 15. The array is matched to model::backendStates by index alone, so both must keep the same
// order and the names must number at least n. The member is a run-time argument here, hence the
// captureless lambdas in the table, which convert to Emit.
template <class T, size_t n>
void byState(Exposition& e, const View& v, std::array<T, n> databaseStats::*member) {
  // Without backendsRead the states are left out altogether, so that unread values do not appear
  // as measurements. The first two tests repeat those of forEachRow because the flag is reached
  // through the same pointers.
  if (!v.live() || !v.data->Databases || !v.data->Databases->backendsRead) return;
  forEachDatabase(v, [&](const databaseStats& s) {
    for (size_t i = 0; i < n; ++i) {
      e.sample({{"server", v.name}, {"datname", s.datname}, {"state", model::backendStates[i]}},
               (s.*member)[i]);
    }
  });
}

void locks(Exposition& e, const View& v) {
  // A flag separate from backendsRead: either group of series can be missing while the other is
  // served.
  if (!v.live() || !v.data->Databases || !v.data->Databases->locksRead) return;
  forEachDatabase(v, [&](const databaseStats& s) {
    // The names set the bound, so s.locks must hold at least as many entries, in the order of
    // model::lockModes.
    for (size_t i = 0; i < model::lockModes.size(); ++i) {
      e.sample({{"server", v.name}, {"datname", s.datname}, {"mode", model::lockModes[i]}},
               s.locks[i]);
    }
  });
}

// Differs from statIfPresent in two ways: the series carry no datid label, and the row of the
// shared objects is passed over.
template <std::optional<int64_t> databaseStats::*member>
void perDatabase(Exposition& e, const View& v) {
  forEachDatabase(v, [&](const databaseStats& s) {
    if (const auto& value = s.*member)
      e.sample({{"server", v.name}, {"datname", s.datname}}, *value);
  });
}

// Counters keep the exporter's names without "_total", so they are
// declared untyped (see MetricType::legacy).
const Entry families[] = {
    {{"pg_stat_database_numbackends", MetricType::gauge, "Backends connected to the database now"},
     stat<&databaseStats::numBackends>},
    {{"pg_stat_database_xact_commit", MetricType::legacy, "Transactions committed in the database"},
     stat<&databaseStats::xactCommit>},
    {{"pg_stat_database_xact_rollback", MetricType::legacy,
      "Transactions rolled back in the database"},
     stat<&databaseStats::xactRollback>},
    {{"pg_stat_database_blks_read", MetricType::legacy, "Disk blocks read in the database"},
     stat<&databaseStats::blksRead>},
    {{"pg_stat_database_blks_hit", MetricType::legacy,
      "Disk blocks found in the buffer cache, so that no read was needed"},
     stat<&databaseStats::blksHit>},
    {{"pg_stat_database_tup_returned", MetricType::legacy,
      "Live rows fetched by sequential scans and index entries returned by index scans"},
     stat<&databaseStats::tupReturned>},
    {{"pg_stat_database_tup_fetched", MetricType::legacy, "Live rows fetched by index scans"},
     stat<&databaseStats::tupFetched>},
    {{"pg_stat_database_tup_inserted", MetricType::legacy, "Rows inserted"},
     stat<&databaseStats::tupInserted>},
    {{"pg_stat_database_tup_updated", MetricType::legacy, "Rows updated"},
     stat<&databaseStats::tupUpdated>},
    {{"pg_stat_database_tup_deleted", MetricType::legacy, "Rows deleted"},
     stat<&databaseStats::tupDeleted>},
    {{"pg_stat_database_conflicts", MetricType::legacy,
      "Queries cancelled by conflicts with recovery (on standbys)"},
     stat<&databaseStats::conflicts>},
    {{"pg_stat_database_temp_files", MetricType::legacy, "Temporary files created by queries"},
     stat<&databaseStats::tempFiles>},
    {{"pg_stat_database_temp_bytes", MetricType::legacy,
      "Bytes written to temporary files by queries"},
     stat<&databaseStats::tempBytes>},
    {{"pg_stat_database_deadlocks", MetricType::legacy, "Deadlocks detected"},
     stat<&databaseStats::deadlocks>},
    {{"pg_stat_database_blk_read_time", MetricType::legacy,
      "Time spent reading data file blocks, in milliseconds"},
     stat<&databaseStats::blkReadTime>},
    {{"pg_stat_database_blk_write_time", MetricType::legacy,
      "Time spent writing data file blocks, in milliseconds"},
     stat<&databaseStats::blkWriteTime>},
    {{"pg_stat_database_stats_reset", MetricType::legacy,
      "Unix time at which the statistics were last reset; NaN when never"},
     statOrNaN<&databaseStats::statsReset>},
    {{"pg_stat_database_sessions", MetricType::legacy, "Sessions established"},
     statIfPresent<&databaseStats::sessions>},
    {{"pg_stat_database_sessions_abandoned", MetricType::legacy,
      "Sessions ended because the client went away"},
     statIfPresent<&databaseStats::sessionsAbandoned>},
    {{"pg_stat_database_sessions_fatal", MetricType::legacy, "Sessions ended by fatal errors"},
     statIfPresent<&databaseStats::sessionsFatal>},
    {{"pg_stat_database_sessions_killed", MetricType::legacy,
      "Sessions ended by operator intervention"},
     statIfPresent<&databaseStats::sessionsKilled>},
    {{"pg_stat_database_session_time", MetricType::legacy,
      "Time spent by sessions, in milliseconds"},
     statIfPresent<&databaseStats::sessionTime>},
    {{"pg_stat_database_active_time", MetricType::legacy,
      "Time spent executing statements, in milliseconds"},
     statIfPresent<&databaseStats::activeTime>},
    {{"pg_stat_database_idle_in_transaction_time", MetricType::legacy,
      "Time spent idle in a transaction, in milliseconds"},
     statIfPresent<&databaseStats::idleInTransactionTime>},
    {{"pg_stat_database_checksum_failures", MetricType::legacy,
      "Data page checksum failures; NaN when checksums are off"},
     statOrNaN<&databaseStats::checksumFailures>},
    {{"pg_stat_database_checksum_last_failure", MetricType::legacy,
      "Unix time of the last data page checksum failure; NaN when none"},
     statOrNaN<&databaseStats::checksumLastFailure>},
    {{"pg_stat_database_conflicts_confl_tablespace", MetricType::legacy,
      "Queries cancelled on a standby because a tablespace was dropped"},
     conflict<&model::recoveryConflicts::tablespace>},
    {{"pg_stat_database_conflicts_confl_lock", MetricType::legacy,
      "Queries cancelled on a standby by lock time-outs"},
     conflict<&model::recoveryConflicts::lock>},
    {{"pg_stat_database_conflicts_confl_snapshot", MetricType::legacy,
      "Queries cancelled on a standby by old snapshots"},
     conflict<&model::recoveryConflicts::snapshot>},
    {{"pg_stat_database_conflicts_confl_bufferpin", MetricType::legacy,
      "Queries cancelled on a standby by pinned buffers"},
     conflict<&model::recoveryConflicts::bufferpin>},
    {{"pg_stat_database_conflicts_confl_deadlock", MetricType::legacy,
      "Queries cancelled on a standby by deadlocks"},
     conflict<&model::recoveryConflicts::deadlock>},
    {{"pg_stat_database_conflicts_confl_active_logicalslot", MetricType::legacy,
      "Queries cancelled on a standby because a logical slot was invalidated"},
     logicalSlotConflicts},
    {{"pg_stat_activity_count", MetricType::legacy, "Backends connected to the database, by state"},
     [](Exposition& e, const View& v) { byState(e, v, &databaseStats::backends); }},
    {{"pg_stat_activity_max_tx_duration", MetricType::gauge,
      "Age in seconds of the oldest transaction of the database's backends, by state"},
     [](Exposition& e, const View& v) { byState(e, v, &databaseStats::longestTransaction); }},
    {{"pg_locks_count", MetricType::legacy, "Locks held or awaited in the database, by mode"},
     locks},
    {{"pg_database_size_bytes", MetricType::gauge,
      "Disk space used by the database, read at most once a minute"},
     perDatabase<&databaseStats::sizeBytes>},
    {{"pg_database_wraparound_age_datfrozenxid_seconds", MetricType::gauge,
      "Age in transactions of the database's datfrozenxid, for databases that allow connections"},
     perDatabase<&databaseStats::frozenXidAge>},
    {{"pg_database_wraparound_age_datminmxid_seconds", MetricType::gauge,
      "Age in multixacts of the database's datminmxid, for databases that allow connections"},
     perDatabase<&databaseStats::minMxidAge>},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run and callers own nothing. Its
// order is the table's.
std::span<const Entry> databaseFamilies() {
  return families;
}

}  // namespace skerry::web
