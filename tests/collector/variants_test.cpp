/*
 * Pins the rule by which a query variant is chosen for a server version, and the full text that
 * each query function returns for versions 14 to 18. The first test runs pick on small tables of
 * its own. The second compares the query functions with the constants written out here, so a
 * change to a query has to be made in both places. Whitespace counts, as the comparison is byte
 * for byte.
 */
#include "collector/variants.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "collector/growth.hpp"
#include "collector/progress.hpp"
#include "collector/replication.hpp"

namespace skerry::collector {
namespace {

TEST(pick, takesTheHighestVariantNotAboveTheVersion) {
  // The number in each variant is the lowest version it serves. The shuffled table must give the
  // same answers as the ascending one, so pick may not rely on order or stop at the first match.
  constexpr Variant ascending[] = {{0, "a"}, {150000, "b"}, {170000, "c"}};
  constexpr Variant shuffled[] = {{170000, "c"}, {0, "a"}, {150000, "b"}};
  constexpr Variant fromVersion15[] = {{150000, "b"}};
  // Each threshold is tried from both sides: 149999 still gets "a" and 150000 gets "b". The table
  // that starts at 150000 gives an empty text below that, which is how a query without support on
  // old servers is expressed.
  const struct {
    int64_t version;
    std::string_view sql;
    std::string_view fromVersion15;
  } cases[] = {
      {0, "a", ""},       {149999, "a", ""},  {150000, "b", "b"},
      {169999, "b", "b"}, {170000, "c", "b"}, {999999, "c", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(pick(ascending, c.version), c.sql);
    EXPECT_EQ(pick(shuffled, c.version), c.sql);
    EXPECT_EQ(pick(fromVersion15, c.version), c.fromVersion15);
  }
  // An empty table has no variant to offer and gives the same empty text.
  EXPECT_EQ(pick({}, 180000), "");
}

// The exact bytes each server version is sent: prepared statements are
// keyed by them, and a drift in one variant would go unseen on the other
// majors.
constexpr std::string_view conflictsBefore16 =
    R"sql(SELECT SUM(confl_tablespace) + SUM(confl_lock) + SUM(confl_snapshot) +
    SUM(confl_bufferpin) + SUM(confl_deadlock)
FROM pg_stat_database_conflicts)sql";

// Differs from the earlier text by one more term, confl_active_logicalslot, a column that the view
// has from version 16 on.
constexpr std::string_view conflicts16 =
    R"sql(SELECT SUM(confl_tablespace) + SUM(confl_lock) + SUM(confl_snapshot) +
    SUM(confl_bufferpin) + SUM(confl_deadlock) + SUM(confl_active_logicalslot)
FROM pg_stat_database_conflicts)sql";

// The full outer join keeps slots without a connected sender and senders without a slot, so either
// half of a row can be null. Lags are turned into whole microseconds, with 0 for a null lag. The
// last two columns are constants that hold the places filled from version 17 on.
constexpr std::string_view senderSlotBefore17 =
    R"sql(WITH WS AS (
  SELECT R.state AS state,
      COALESCE(R.client_hostname, host(R.client_addr), '(unix)') AS client,
      COALESCE((EXTRACT(EPOCH FROM write_lag)*1e6)::bigint, 0) AS write_lag,
      COALESCE((EXTRACT(EPOCH FROM flush_lag)*1e6)::bigint, 0) AS flush_lag,
      COALESCE((EXTRACT(EPOCH FROM replay_lag)*1e6)::bigint, 0) AS replay_lag,
      R.sent_lsn::text AS sent_lsn,
      A.query AS query,
      R.pid AS pid
  FROM pg_stat_replication R JOIN pg_stat_activity A on R.pid = A.pid
)
SELECT WS.state,
    WS.client,
    WS.write_lag,
    WS.flush_lag,
    WS.replay_lag,
    WS.sent_lsn,
    WS.query,
    RS.slot_name,
    RS.slot_type,
    RS.active,
    RS.wal_status,
    NULL AS inactive_since,
    ''
FROM pg_replication_slots RS FULL OUTER JOIN WS ON RS.active_pid = WS.pid)sql";

// Only the last two columns differ from the text before 17. The inactive time is the age in
// microseconds at query time, and it stays null for a slot with no inactive_since, as nothing
// coalesces it.
constexpr std::string_view senderSlot17 =
    R"sql(WITH WS AS (
  SELECT R.state AS state,
      COALESCE(R.client_hostname, host(R.client_addr), '(unix)') AS client,
      COALESCE((EXTRACT(EPOCH FROM write_lag)*1e6)::bigint, 0) AS write_lag,
      COALESCE((EXTRACT(EPOCH FROM flush_lag)*1e6)::bigint, 0) AS flush_lag,
      COALESCE((EXTRACT(EPOCH FROM replay_lag)*1e6)::bigint, 0) AS replay_lag,
      R.sent_lsn::text AS sent_lsn,
      A.query AS query,
      R.pid AS pid
  FROM pg_stat_replication R JOIN pg_stat_activity A on R.pid = A.pid
)
SELECT WS.state,
    WS.client,
    WS.write_lag,
    WS.flush_lag,
    WS.replay_lag,
    WS.sent_lsn,
    WS.query,
    RS.slot_name,
    RS.slot_type,
    RS.active,
    RS.wal_status,
    (EXTRACT(EPOCH FROM now()-RS.inactive_since)*1e6)::bigint AS inactive_since,
    RS.invalidation_reason
FROM pg_replication_slots RS FULL OUTER JOIN WS ON RS.active_pid = WS.pid)sql";

// The filter on pid drops subscriptions whose worker is not running. The -1 fills the conflict
// column, for which this version has no counters.
constexpr std::string_view subscriber15 =
    R"sql(SELECT SS.subname, SS.sync_error_count, SS.apply_error_count, -1,
    COALESCE(S.received_lsn::text, '')
FROM pg_stat_subscription_stats SS
    JOIN pg_stat_subscription S ON SS.subid = S.subid
WHERE S.pid IS NOT NULL
ORDER BY SS.subname ASC)sql";

// Parallel apply workers arrive with version 16 and have rows of their own; a null leader_pid
// leaves them out, so they do not repeat their subscription. A subscription without a running
// worker now stays in the result, with an empty LSN.
constexpr std::string_view subscriber16 =
    R"sql(SELECT SS.subname, SS.sync_error_count, SS.apply_error_count, -1,
    COALESCE(S.received_lsn::text, '')
FROM pg_stat_subscription_stats SS
    JOIN pg_stat_subscription S ON SS.subid = S.subid
WHERE S.leader_pid IS NULL
ORDER BY SS.subname ASC)sql";

// The seven conflict counters are added into the one column that held -1 before, so the result
// still has five columns in the same order.
constexpr std::string_view subscriber18 =
    R"sql(SELECT SS.subname, SS.sync_error_count, SS.apply_error_count,
    SS.confl_insert_exists +
      SS.confl_update_origin_differs +
      SS.confl_update_exists +
      SS.confl_update_missing +
      SS.confl_delete_origin_differs +
      SS.confl_delete_missing +
      SS.confl_multiple_unique_conflicts,
    COALESCE(S.received_lsn::text, '')
FROM pg_stat_subscription_stats SS
    JOIN pg_stat_subscription S ON SS.subid = S.subid
WHERE S.leader_pid IS NULL
ORDER BY SS.subname ASC)sql";

// Joining with || gives null as soon as one side is null, so a process that waits for nothing gets
// an empty waiting_for instead of a lone slash. The block size travels with each row because the
// heap counts are in blocks.
constexpr std::string_view vacuumBefore17 =
    R"sql(SELECT A.xact_start, COALESCE(A.usename, ''), P.datname, A.query, P.phase,
    COALESCE(P.relid::regclass::text, '') AS tablename,
    COALESCE(A.wait_event_type || ' / ' || A.wait_event, '') AS waiting_for,
    P.heap_blks_total, P.heap_blks_scanned, P.heap_blks_vacuumed,
    P.index_vacuum_count, 0, 0,
    current_setting('block_size')::int AS block_size
FROM pg_stat_progress_vacuum P JOIN pg_stat_activity A ON P.pid = A.pid
ORDER BY P.pid ASC)sql";

constexpr std::string_view vacuum17 =
    R"sql(SELECT A.xact_start, COALESCE(A.usename, ''), P.datname, A.query, P.phase,
    COALESCE(P.relid::regclass::text, '') AS tablename,
    COALESCE(A.wait_event_type || ' / ' || A.wait_event, '') AS waiting_for,
    P.heap_blks_total, P.heap_blks_scanned, P.heap_blks_vacuumed,
    P.index_vacuum_count, P.indexes_total, P.indexes_processed,
    current_setting('block_size')::int AS block_size
FROM pg_stat_progress_vacuum P JOIN pg_stat_activity A ON P.pid = A.pid
ORDER BY P.pid ASC)sql";

// The text begins with a line break and is indented with tabs; both are part of the compared
// bytes, so reformatting this literal breaks the test. Buffer counts are multiplied by the block
// size to give bytes.
constexpr std::string_view bgwriterBefore17 =
    R"sql(
	SELECT  buffers_clean * current_setting('block_size')::int,
	        checkpoints_timed,
	        checkpoints_req,
	        checkpoint_write_time + checkpoint_sync_time,
	        buffers_checkpoint * current_setting('block_size')::int
	FROM    pg_stat_bgwriter)sql";

// Version 17 moved the checkpoint counters to a view of their own, which leaves a single column
// here.
constexpr std::string_view bgwriter17 =
    R"sql(
	SELECT  buffers_clean * current_setting('block_size')::int
	FROM    pg_stat_bgwriter)sql";

// Gives the four values that left the background writer query, in their former order.
// Restartpoints, the standby's counterpart of checkpoints, are added to the timed and requested
// counts.
constexpr std::string_view checkpointer17 =
    R"sql(
	SELECT  num_timed + restartpoints_timed,
	        num_requested + restartpoints_req,
	        write_time + sync_time,
	        buffers_written * current_setting('block_size')::int
	FROM    pg_stat_checkpointer)sql";

TEST(queryVariants, exactTextPerServerVersion) {
  // Rows sit on the first and last number of a major version and on minor releases between, so a
  // threshold off by one shows up. An empty text means there is nothing to run: no subscriber
  // query before 15 and no checkpointer query before 17.
  const struct {
    int64_t version;
    std::string_view conflicts, senderSlot, subscriber, vacuum, bgwriter, checkpointer;
  } cases[] = {
      {140000, conflictsBefore16, senderSlotBefore17, "", vacuumBefore17, bgwriterBefore17, ""},
      {140013, conflictsBefore16, senderSlotBefore17, "", vacuumBefore17, bgwriterBefore17, ""},
      {149999, conflictsBefore16, senderSlotBefore17, "", vacuumBefore17, bgwriterBefore17, ""},
      {150000, conflictsBefore16, senderSlotBefore17, subscriber15, vacuumBefore17,
       bgwriterBefore17, ""},
      {150004, conflictsBefore16, senderSlotBefore17, subscriber15, vacuumBefore17,
       bgwriterBefore17, ""},
      {159999, conflictsBefore16, senderSlotBefore17, subscriber15, vacuumBefore17,
       bgwriterBefore17, ""},
      {160000, conflicts16, senderSlotBefore17, subscriber16, vacuumBefore17, bgwriterBefore17, ""},
      {169999, conflicts16, senderSlotBefore17, subscriber16, vacuumBefore17, bgwriterBefore17, ""},
      {170000, conflicts16, senderSlot17, subscriber16, vacuum17, bgwriter17, checkpointer17},
      {179999, conflicts16, senderSlot17, subscriber16, vacuum17, bgwriter17, checkpointer17},
      {180000, conflicts16, senderSlot17, subscriber18, vacuum17, bgwriter17, checkpointer17},
      {180002, conflicts16, senderSlot17, subscriber18, vacuum17, bgwriter17, checkpointer17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(conflictsQuery(c.version), c.conflicts);
    EXPECT_EQ(senderSlotQuery(c.version), c.senderSlot);
    EXPECT_EQ(subscriberQuery(c.version), c.subscriber);
    EXPECT_EQ(vacuumProgressSql(c.version), c.vacuum);
    EXPECT_EQ(bgwriterQuery(c.version), c.bgwriter);
    EXPECT_EQ(checkpointerQuery(c.version), c.checkpointer);
  }
}

}  // namespace
}  // namespace skerry::collector
