/*
 * Collects the maintenance commands running on the server and renders each one's progress as text.
 * fillProgress first asks which kinds are in flight, then walks the progressQueries table: it
 * picks the kind's statement for the server version, runs it, and passes each row to the kind's
 * reader. A reader scans the common columns into a progressInfo and the counters into a struct for
 * that kind, which the matching status function turns into the lines of the Status text. Columns
 * are matched by position, so a statement and its reader must change together.
 */
#include "collector/progress.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "collector/collector.hpp"
#include "collector/format.hpp"
#include "collector/variants.hpp"
#include "model/server_data.hpp"
#include "pg/row.hpp"

namespace skerry::collector {

namespace {

// Index counts exist from version 17 on; before, they read as 0.
constexpr std::string_view vacuumBefore17Sql =
    R"sql(SELECT A.xact_start, COALESCE(A.usename, ''), P.datname, A.query, P.phase,
    COALESCE(P.relid::regclass::text, '') AS tablename,
    COALESCE(A.wait_event_type || ' / ' || A.wait_event, '') AS waiting_for,
    P.heap_blks_total, P.heap_blks_scanned, P.heap_blks_vacuumed,
    P.index_vacuum_count, 0, 0,
    current_setting('block_size')::int AS block_size
FROM pg_stat_progress_vacuum P JOIN pg_stat_activity A ON P.pid = A.pid
ORDER BY P.pid ASC)sql";

// Has the same columns in the same order as the statement for older servers, with the two index
// counts in place of the literal zeros, so readVacuum serves both.
constexpr std::string_view vacuumSql =
    R"sql(SELECT A.xact_start, COALESCE(A.usename, ''), P.datname, A.query, P.phase,
    COALESCE(P.relid::regclass::text, '') AS tablename,
    COALESCE(A.wait_event_type || ' / ' || A.wait_event, '') AS waiting_for,
    P.heap_blks_total, P.heap_blks_scanned, P.heap_blks_vacuumed,
    P.index_vacuum_count, P.indexes_total, P.indexes_processed,
    current_setting('block_size')::int AS block_size
FROM pg_stat_progress_vacuum P JOIN pg_stat_activity A ON P.pid = A.pid
ORDER BY P.pid ASC)sql";

// The cast to regclass shows a name as the server would write it, and an index relid of 0 as "-",
// which named() later filters out. COALESCE covers only NULL.
constexpr std::string_view clusterSql =
    R"sql(SELECT A.xact_start, COALESCE(A.usename, ''), P.datname, A.query, P.phase,
    COALESCE(P.relid::regclass::text, '') AS tablename,
    COALESCE(A.wait_event_type || ' / ' || A.wait_event, '') AS waiting_for,
    COALESCE(P.cluster_index_relid::regclass::text, '') AS cluster_indexname,
    COALESCE(P.command, '') AS command,
    P.heap_tuples_scanned, P.heap_tuples_written,
    P.heap_blks_total, P.heap_blks_scanned,
    P.index_rebuild_count,
    current_setting('block_size')::int AS block_size
FROM pg_stat_progress_cluster P JOIN pg_stat_activity A ON P.pid = A.pid
ORDER BY P.pid ASC)sql";

// Four pairs of total and done follow the command, total first each time; readCreateIndex scans
// them in that order, and swapping a pair would go unnoticed because both are numbers.
constexpr std::string_view createIndexSql =
    R"sql(SELECT A.xact_start, COALESCE(A.usename, ''), P.datname, A.query, P.phase,
    COALESCE(P.relid::regclass::text, '') AS tablename,
    COALESCE(A.wait_event_type || ' / ' || A.wait_event, '') AS waiting_for,
    COALESCE(P.index_relid::regclass::text, '') AS indexname,
    P.command,
    P.lockers_total, P.lockers_done,
    P.blocks_total, P.blocks_done,
    P.tuples_total, P.tuples_done,
    P.partitions_total, P.partitions_done,
    current_setting('block_size')::int AS block_size
FROM pg_stat_progress_create_index P JOIN pg_stat_activity A ON P.pid = A.pid
ORDER BY P.pid ASC)sql";

// The child table's name sits between the last counter and the block size, and reads "-" while no
// child is being scanned.
constexpr std::string_view analyzeSql =
    R"sql(SELECT A.xact_start, COALESCE(A.usename, ''), P.datname, A.query, P.phase,
    COALESCE(P.relid::regclass::text, '') AS tablename,
    COALESCE(A.wait_event_type || ' / ' || A.wait_event, '') AS waiting_for,
    P.sample_blks_total, P.sample_blks_scanned,
    P.ext_stats_total, P.ext_stats_computed,
    P.child_tables_total, P.child_tables_done,
    COALESCE(P.current_child_table_relid::regclass::text, '') AS child_tablename,
    current_setting('block_size')::int AS block_size
FROM pg_stat_progress_analyze P JOIN pg_stat_activity A ON P.pid = A.pid
ORDER BY P.pid ASC)sql";

// A WAL sender runs BASE_BACKUP outside any transaction, so its xact_start
// is NULL; the command's own start stands in for it.
constexpr std::string_view backupSql =
    R"sql(SELECT COALESCE(A.xact_start, A.query_start, A.backend_start),
    COALESCE(A.usename, ''), A.query, P.phase,
    COALESCE(A.wait_event_type || ' / ' || A.wait_event, '') AS waiting_for,
    COALESCE(P.backup_total, 0), COALESCE(P.backup_streamed, 0),
    P.tablespaces_total, P.tablespaces_streamed
FROM pg_stat_progress_basebackup P JOIN pg_stat_activity A ON P.pid = A.pid
ORDER BY P.pid ASC)sql";

// Selects no phase and no block size: the view has no phase column, and its amounts are already
// bytes.
constexpr std::string_view copySql =
    R"sql(SELECT A.xact_start, COALESCE(A.usename, ''), P.datname, A.query,
    COALESCE(P.relid::regclass::text, '') AS tablename,
    COALESCE(A.wait_event_type || ' / ' || A.wait_event, '') AS waiting_for,
    P.command, P.type,
    P.bytes_processed, P.bytes_total,
    P.tuples_processed, P.tuples_excluded
FROM pg_stat_progress_copy P JOIN pg_stat_activity A ON P.pid = A.pid
ORDER BY P.pid ASC)sql";

// The kinds with a command in flight, as the functions under the progress
// views name them. Each kind's own statement joins its view with
// pg_stat_activity, which the server plans anew every cycle in simple mode,
// so only the kinds listed here are read.
constexpr std::string_view kindsInFlightSql = R"sql(SELECT K.kind
FROM unnest('{VACUUM,CLUSTER,CREATE INDEX,ANALYZE,BASEBACKUP,COPY}'::text[]) K(kind),
    pg_stat_get_progress_info(K.kind))sql";

// Block counts are multiplied in 64-bit integers before the conversion to
// a size.
std::string blocksSize(int64_t blocks, int64_t blockSize) {
  // With 8192-byte blocks, 131072 blocks become 1073741824 bytes, and 262144 blocks already pass
  // what a signed 32-bit product can hold.
  return fmtBytes(blocks * blockSize);
}

// Index and child names read "-" when the view holds no relation.
bool named(std::string_view name) {
  return !name.empty() && name != "-";
}

using Row = pg::Row;
using Info = model::progressInfo;

// The version is needed for the status text alone, as the row has the same shape on each version.
// Kind is left for fillProgress to set.
Result<Info> readVacuum(const Row& row, int64_t versionNum) {
  Info i;
  VacuumProgress p;
  auto st = row.scan(i.StartedAt, i.User, i.DB, i.Command, i.Phase, i.Table, i.WaitingFor,
                     p.heapBlksTotal, p.heapBlksScanned, p.heapBlksVacuumed, p.indexVacuumCount,
                     p.indexesTotal, p.indexesProcessed, p.blockSize);
  // On a failed scan the half-filled structs are dropped and just the error is passed on.
  if (!st) return std::unexpected(std::move(st.error()));
  i.Status = vacuumStatus(p, versionNum);
  return i;
}

// The unnamed version parameter keeps the signature that ProgressQuery::read expects; this holds
// for the readers below as well.
Result<Info> readCluster(const Row& row, int64_t) {
  Info i;
  ClusterProgress p;
  auto st = row.scan(i.StartedAt, i.User, i.DB, i.Command, i.Phase, i.Table, i.WaitingFor,
                     p.clusterIndexName, p.command, p.heapTuplesScanned, p.heapTuplesWritten,
                     p.heapBlksTotal, p.heapBlksScanned, p.indexRebuildCount, p.blockSize);
  if (!st) return std::unexpected(std::move(st.error()));
  // The table name was scanned into the common part, so it is passed beside the counters.
  i.Status = clusterStatus(p, i.Table);
  return i;
}

Result<Info> readCreateIndex(const Row& row, int64_t) {
  Info i;
  CreateIndexProgress p;
  auto st =
      row.scan(i.StartedAt, i.User, i.DB, i.Command, i.Phase, i.Table, i.WaitingFor, p.indexName,
               p.command, p.lockersTotal, p.lockersDone, p.blocksTotal, p.blocksDone, p.tuplesTotal,
               p.tuplesDone, p.partitionsTotal, p.partitionsDone, p.blockSize);
  if (!st) return std::unexpected(std::move(st.error()));
  i.Status = createIndexStatus(p);
  return i;
}

Result<Info> readAnalyze(const Row& row, int64_t) {
  Info i;
  AnalyzeProgress p;
  auto st = row.scan(i.StartedAt, i.User, i.DB, i.Command, i.Phase, i.Table, i.WaitingFor,
                     p.sampleBlksTotal, p.sampleBlksScanned, p.extStatsTotal, p.extStatsComputed,
                     p.childTablesTotal, p.childTablesDone, p.childTableName, p.blockSize);
  if (!st) return std::unexpected(std::move(st.error()));
  i.Status = analyzeStatus(p);
  return i;
}

// The statement selects neither a database nor a table, so both keep their defaults in the result.
Result<Info> readBackup(const Row& row, int64_t) {
  Info i;
  BackupProgress p;
  auto st = row.scan(i.StartedAt, i.User, i.Command, i.Phase, i.WaitingFor, p.backupTotal,
                     p.backupStreamed, p.tablespacesTotal, p.tablespacesStreamed);
  if (!st) return std::unexpected(std::move(st.error()));
  i.Status = backupStatus(p);
  return i;
}

// Phase is left at its default here, since the statement has no such column; the scan goes from
// Command straight to Table.
Result<Info> readCopy(const Row& row, int64_t) {
  Info i;
  CopyProgress p;
  auto st = row.scan(i.StartedAt, i.User, i.DB, i.Command, i.Table, i.WaitingFor, p.command, p.type,
                     p.bytesProcessed, p.bytesTotal, p.tuplesProcessed, p.tuplesExcluded);
  if (!st) return std::unexpected(std::move(st.error()));
  i.Status = copyStatus(p);
  return i;
}

// Ties together what fillProgress needs for one kind, so a new kind takes a row in
// progressQueries, a reader and its statements, and its name in the array inside kindsInFlightSql.
struct ProgressQuery {
  model::ProgressKind kind;
  // Must equal the name in kindsInFlightSql letter for letter, with the space in CREATE INDEX: a
  // kind whose name does not match is silently skipped whenever the list could be read.
  std::string_view command;  // as kindsInFlightSql names the kind
  Result<Info> (*read)(const Row& row, int64_t versionNum);
  std::span<const Variant> queries;  // the kind's statement by server version
};

// 170000 is version 17.0 as the server numbers it; vacuumStatus tests the same number, and the two
// must stay in step. The other kinds have one statement from version 0 on.
constexpr Variant vacuumQueries[] = {{0, vacuumBefore17Sql}, {170000, vacuumSql}};
constexpr Variant clusterQueries[] = {{0, clusterSql}};
constexpr Variant createIndexQueries[] = {{0, createIndexSql}};
constexpr Variant analyzeQueries[] = {{0, analyzeSql}};
constexpr Variant backupQueries[] = {{0, backupSql}};
constexpr Variant copyQueries[] = {{0, copySql}};

// In the order of model::progressKinds, which is the order of the list.
constexpr ProgressQuery progressQueries[] = {
    {model::ProgressKind::vacuum, "VACUUM", readVacuum, vacuumQueries},
    {model::ProgressKind::cluster, "CLUSTER", readCluster, clusterQueries},
    {model::ProgressKind::createIndex, "CREATE INDEX", readCreateIndex, createIndexQueries},
    {model::ProgressKind::analyze, "ANALYZE", readAnalyze, analyzeQueries},
    {model::ProgressKind::baseBackup, "BASEBACKUP", readBackup, backupQueries},
    {model::ProgressKind::copy, "COPY", readCopy, copyQueries},
};

}  // namespace

// Gives code outside the unnamed namespace the same choice of statement that fillProgress makes
// through the table.
std::string_view vacuumProgressSql(int64_t versionNum) {
  return pick(vacuumQueries, versionNum);
}

// With 1000 blocks in all, 250 scanned and 100 vacuumed at 8192 bytes a block, the sizes come from
// 2048000 and 819200 of 8192000 bytes. The percentages are taken from the block counts, so the
// block size does not affect them.
std::string vacuumStatus(const VacuumProgress& p, int64_t versionNum) {
  const std::string total = blocksSize(p.heapBlksTotal, p.blockSize);
  std::string s = fmt::format(
      "heap scanned {} ({}%) of {}\nheap vacuumed {} ({}%) of {}\nindex vacuum cycles {}\n",
      blocksSize(p.heapBlksScanned, p.blockSize), fmtPct(p.heapBlksScanned, p.heapBlksTotal), total,
      blocksSize(p.heapBlksVacuumed, p.blockSize), fmtPct(p.heapBlksVacuumed, p.heapBlksTotal),
      total, p.indexVacuumCount);
  // The older statement fills both index counts with a literal 0, and printing them would suggest
  // a table without indexes rather than counts that are not known.
  if (versionNum >= 170000) {
    fmt::format_to(std::back_inserter(s), "indexes processed {} ({}%) of {}\n", p.indexesProcessed,
                   fmtPct(p.indexesProcessed, p.indexesTotal), p.indexesTotal);
  }
  return s;
}

std::string clusterStatus(const ClusterProgress& p, std::string_view table) {
  // A rewrite that follows no index has "-" here, and the " on ..." part is dropped.
  const std::string index = named(p.clusterIndexName) ? " on " + p.clusterIndexName : "";
  std::string head;
  // The heading has three forms. Command CLUSTER, table t and index t_pkey give "CLUSTER of t on
  // t_pkey"; an empty command gives "table t on t_pkey"; with the table empty too there is no
  // heading, even if an index is named.
  if (!p.command.empty()) {
    head = fmt::format("{} of {}{}\n", p.command, table, index);
  } else if (!table.empty()) {
    head = fmt::format("table {}{}\n", table, index);
  }
  return fmt::format(
      "{}heap scanned {} ({}%) of {}\nheap tuples scanned {}\nheap tuples written {}\n"
      "index rebuilds {}",
      head, blocksSize(p.heapBlksScanned, p.blockSize), fmtPct(p.heapBlksScanned, p.heapBlksTotal),
      blocksSize(p.heapBlksTotal, p.blockSize), p.heapTuplesScanned, p.heapTuplesWritten,
      p.indexRebuildCount);
}

std::string createIndexStatus(const CreateIndexProgress& p) {
  std::string s;
  // Passed by value to several format_to calls, yet each copy appends to the same string, so the
  // lines follow one another.
  auto out = std::back_inserter(s);
  // The command is shown only together with an index name; without one the whole line goes.
  if (named(p.indexName)) fmt::format_to(out, "{} of {}\n", p.command, p.indexName);
  // A total of 0 means there is nothing to wait for, so the line is left out instead of reading 0
  // of 0.
  if (p.lockersTotal > 0) {
    fmt::format_to(out, "lockers to wait for {} done ({}%) of {}\n", p.lockersDone,
                   fmtPct(p.lockersDone, p.lockersTotal), p.lockersTotal);
  }
  // Printed whatever the totals, so a phase that counts only blocks or only tuples shows zeros for
  // the other.
  fmt::format_to(out, "blocks done {} ({}%) of {}\ntuples done {} ({}%) of {}\n",
                 blocksSize(p.blocksDone, p.blockSize), fmtPct(p.blocksDone, p.blocksTotal),
                 blocksSize(p.blocksTotal, p.blockSize), p.tuplesDone,
                 fmtPct(p.tuplesDone, p.tuplesTotal), p.tuplesTotal);
  // Shown only when partitions are counted, which keeps the line away from an index on a plain
  // table.
  if (p.partitionsTotal > 0) {
    fmt::format_to(out, "partitions done {} ({}%) of {}\n", p.partitionsDone,
                   fmtPct(p.partitionsDone, p.partitionsTotal), p.partitionsTotal);
  }
  return s;
}

// Only the blocks are converted to sizes; the extended statistics and child tables are plain
// counts. The scanned share is measured against the sample, not the whole table.
std::string analyzeStatus(const AnalyzeProgress& p) {
  std::string s = fmt::format(
      "heap scanned {} ({}%) of {}\next stats computed {} ({}%) of {}\n"
      "child tables scanned {} ({}%) of {}\n",
      blocksSize(p.sampleBlksScanned, p.blockSize), fmtPct(p.sampleBlksScanned, p.sampleBlksTotal),
      blocksSize(p.sampleBlksTotal, p.blockSize), p.extStatsComputed,
      fmtPct(p.extStatsComputed, p.extStatsTotal), p.extStatsTotal, p.childTablesDone,
      fmtPct(p.childTablesDone, p.childTablesTotal), p.childTablesTotal);
  if (named(p.childTableName)) {
    fmt::format_to(std::back_inserter(s), "current child table {}\n", p.childTableName);
  }
  return s;
}

std::string backupStatus(const BackupProgress& p) {
  std::string total;
  // The statement turns a NULL total into 0, so 0 stands for an unknown size. The percentage and
  // the "of" part are then omitted, and the line shows the streamed amount alone.
  if (p.backupTotal > 0) {
    total = fmt::format(" ({}%) of {}", fmtPct(p.backupStreamed, p.backupTotal),
                        fmtBytes(p.backupTotal));
  }
  return fmt::format("backup streamed {}{}\ntablespaces streamed {} ({}%) of {}\n",
                     fmtBytes(p.backupStreamed), total, p.tablespacesStreamed,
                     fmtPct(p.tablespacesStreamed, p.tablespacesTotal), p.tablespacesTotal);
}

// The byte counts go to fmtBytes as they are, with no block size involved. Tuples have no total in
// the view, so they are shown without a percentage.
std::string copyStatus(const CopyProgress& p) {
  return fmt::format(
      "{}\ntype {}\nbytes processed {} ({}%) of {}\ntuples processed {}\ntuples excluded {}\n",
      p.command, p.type, fmtBytes(p.bytesProcessed), fmtPct(p.bytesProcessed, p.bytesTotal),
      fmtBytes(p.bytesTotal), p.tuplesProcessed, p.tuplesExcluded);
}

// Sets d.Progress only at the very end, after all the statements it ran have succeeded. On failure
// the rows already gathered are discarded and the field keeps what it held, so a partial list is
// not taken for a full one.
asio::awaitable<Status> collector::fillProgress(model::serverData& d) {
  const int64_t versionNum = d.VersionNum;
  // When the kinds in flight cannot be told, every kind is read.
  std::optional<std::vector<std::string>> inFlight;
  const auto kinds = co_await query(kindsInFlightSql);
  // Filled apart from inFlight, so that names read before an error do not count as the full list.
  // Two vacuums give VACUUM twice, which does no harm as only presence is checked.
  std::vector<std::string> named;
  const Status listed = kinds.forEachRow([&](const Row& row) -> Status {
    std::string kind;
    auto st = row.scan(kind);
    if (st) named.push_back(std::move(kind));
    return st;
  });
  // A list that was read but is empty still sets inFlight, and then no kind is queried; only a
  // failed read leaves it unset.
  if (listed) inFlight = std::move(named);
  std::vector<Info> all;
  for (const ProgressQuery& q : progressQueries) {
    // The list and the views are read at different moments: a command that began in between is
    // picked up in a later cycle, and one that ended gives no rows.
    if (inFlight && std::ranges::find(*inFlight, q.command) == inFlight->end()) continue;
    const auto r = co_await query(pick(q.queries, versionNum));
    // The reader does not know which table row called it, so the kind is stamped here, and only on
    // a row that was read.
    auto rows = r.collectRows<Info>([&](const Row& row) {
      auto info = q.read(row, versionNum);
      if (info) info->Kind = q.kind;
      return info;
    });
    // The error names both the kind and its view and keeps the original error kind for the caller
    // to act on.
    if (!rows) {
      const auto& names = model::namesOf(q.kind);
      co_return fail(fmt::format("failed to get {} progress: failed to query {}: {}", names.name,
                                 names.view, rows.error().message),
                     rows.error().kind);
    }
    // Appending in table order keeps the kinds grouped, and within a kind the rows stay sorted by
    // pid as the statement returned them.
    all.insert(all.end(), std::make_move_iterator(rows->begin()),
               std::make_move_iterator(rows->end()));
  }
  // Assigned even when no rows were found: an empty list says that nothing is running.
  d.Progress = std::move(all);
  co_return Status{};
}

}  // namespace skerry::collector
