/*
 * Reads a server's replication state into model::serverData. fillReplicationInfo asks for the role
 * first and then follows one of two paths, because the position functions of one role raise errors
 * in the other. The standby path reads replay positions, the WAL receiver and the conflict totals;
 * the primary path reads the current position, then senders joined with slots, then subscriptions.
 * Version-dependent SQL comes from tables searched by version number, and the texts in one table
 * deliver the same columns in the same order, since the row readers scan by position. A failing
 * step ends the path with a message, and what earlier steps stored stays in place.
 */
#include "collector/replication.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "collector/collector.hpp"
#include "collector/format.hpp"
#include "collector/variants.hpp"
#include "text/ascii.hpp"
#include "text/trim.hpp"

namespace skerry::collector {

namespace {

constexpr std::string_view recoverySql = "SELECT pg_is_in_recovery()";

// The two positions become '' when null because they are scanned into plain strings. The byte
// position, the distance from '0/0', and the replay timestamp may stay null, as their targets are
// optional.
constexpr std::string_view positionsSql =
    R"sql(SELECT pg_is_wal_replay_paused(), pg_last_xact_replay_timestamp(),
    COALESCE(pg_last_wal_receive_lsn()::text, ''),
    COALESCE(pg_last_wal_replay_lsn()::text, ''),
    pg_wal_lsn_diff(pg_last_wal_replay_lsn(), '0/0')::bigint)sql";

// Nulls are replaced here because the scan targets are plain strings and an integer. A port of 0
// makes senderText leave the port out.
constexpr std::string_view receiverSql =
    R"sql(SELECT COALESCE(status, ''), COALESCE(sender_host, ''),
    COALESCE(sender_port, 0), COALESCE(slot_name, '')
FROM pg_stat_wal_receiver)sql";

// Conflicts with logical slots on a standby are counted from version 16 on.
constexpr std::string_view conflictsBefore16Sql =
    R"sql(SELECT SUM(confl_tablespace) + SUM(confl_lock) + SUM(confl_snapshot) +
    SUM(confl_bufferpin) + SUM(confl_deadlock)
FROM pg_stat_database_conflicts)sql";

constexpr std::string_view conflictsSql =
    R"sql(SELECT SUM(confl_tablespace) + SUM(confl_lock) + SUM(confl_snapshot) +
    SUM(confl_bufferpin) + SUM(confl_deadlock) + SUM(confl_active_logicalslot)
FROM pg_stat_database_conflicts)sql";

// Each entry holds the first version number its text is meant for: 150004 takes the first text,
// 160000 and later the second.
constexpr Variant conflictsQueries[] = {{0, conflictsBefore16Sql}, {160000, conflictsSql}};

// With whether there is a slot or a WAL sender, from the functions under
// the views: the statement of senders and slots joins several views, which
// the server plans anew every cycle in simple mode, and runs only when there
// is something to list.
constexpr std::string_view currentLSNSql =
    R"sql(SELECT pg_current_wal_lsn()::text, pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint,
    EXISTS (SELECT FROM pg_get_replication_slots()) OR EXISTS (SELECT FROM pg_stat_get_wal_senders()))sql";

// The same for the subscriptions, from the catalog under both views.
constexpr std::string_view subscriptionsSql = "SELECT EXISTS (SELECT FROM pg_subscription)";

// Inactivity times and invalidation reasons of slots exist from version 17 on.
constexpr std::string_view senderSlotBefore17Sql = R"sql(WITH WS AS (
  SELECT R.state AS state,
      COALESCE(R.client_hostname, host(R.client_addr), '(unix)') AS client,
      COALESCE((EXTRACT(EPOCH FROM write_lag)*1e6)::bigint, 0) AS write_lag,
      COALESCE((EXTRACT(EPOCH FROM flush_lag)*1e6)::bigint, 0) AS flush_lag,
      COALESCE((EXTRACT(EPOCH FROM replay_lag)*1e6)::bigint, 0) AS replay_lag,
      R.sent_lsn::text AS sent_lsn,
      A.query AS query,
      R.pid AS pid,
      R.application_name AS application_name,
      COALESCE(host(R.client_addr), '') AS client_addr,
      pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint AS current_wal_bytes,
      pg_wal_lsn_diff(pg_current_wal_lsn(), R.replay_lsn)::bigint AS replay_lag_bytes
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
    '',
    WS.application_name,
    WS.client_addr,
    WS.current_wal_bytes,
    WS.replay_lag_bytes,
    RS.database,
    pg_wal_lsn_diff(pg_current_wal_lsn(), RS.restart_lsn)::bigint
FROM pg_replication_slots RS FULL OUTER JOIN WS ON RS.active_pid = WS.pid)sql";

// The full outer join keeps senders without a slot and slots without a sender, and puts both on
// one row where the slot's active_pid is the sender's pid. Lags leave as whole microseconds, so
// 0.25 s arrives as 250000. The last column is the WAL between the slot's restart_lsn and the
// current position, null while the slot has no restart_lsn. Any change to the column list must
// also be made in the text for older servers and in readWSRS.
constexpr std::string_view senderSlotSql = R"sql(WITH WS AS (
  SELECT R.state AS state,
      COALESCE(R.client_hostname, host(R.client_addr), '(unix)') AS client,
      COALESCE((EXTRACT(EPOCH FROM write_lag)*1e6)::bigint, 0) AS write_lag,
      COALESCE((EXTRACT(EPOCH FROM flush_lag)*1e6)::bigint, 0) AS flush_lag,
      COALESCE((EXTRACT(EPOCH FROM replay_lag)*1e6)::bigint, 0) AS replay_lag,
      R.sent_lsn::text AS sent_lsn,
      A.query AS query,
      R.pid AS pid,
      R.application_name AS application_name,
      COALESCE(host(R.client_addr), '') AS client_addr,
      pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint AS current_wal_bytes,
      pg_wal_lsn_diff(pg_current_wal_lsn(), R.replay_lsn)::bigint AS replay_lag_bytes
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
    RS.invalidation_reason,
    WS.application_name,
    WS.client_addr,
    WS.current_wal_bytes,
    WS.replay_lag_bytes,
    RS.database,
    pg_wal_lsn_diff(pg_current_wal_lsn(), RS.restart_lsn)::bigint
FROM pg_replication_slots RS FULL OUTER JOIN WS ON RS.active_pid = WS.pid)sql";

constexpr Variant senderSlotQueries[] = {{0, senderSlotBefore17Sql}, {170000, senderSlotSql}};

// The conflict counters are added into one column. Parallel apply workers carry their leader's
// pid, so the leader_pid condition keeps their rows out of the list.
constexpr std::string_view subscriberConflictSumSql =
    R"sql(SELECT SS.subname, SS.sync_error_count, SS.apply_error_count,
    SS.confl_insert_exists +
      SS.confl_update_origin_differs +
      SS.confl_update_exists +
      SS.confl_update_missing +
      SS.confl_delete_origin_differs +
      SS.confl_delete_missing +
      SS.confl_multiple_unique_conflicts,
    CASE WHEN S.pid IS NULL THEN '' ELSE COALESCE(S.received_lsn::text, '0/0') END
FROM pg_stat_subscription_stats SS
    JOIN pg_stat_subscription S ON SS.subid = S.subid
WHERE S.leader_pid IS NULL
ORDER BY SS.subname ASC)sql";

// The -1 holds the place of the conflict total, so that readSubscriber can scan this text too;
// unlike 0 it cannot be taken for a real count.
constexpr std::string_view subscriberLeaderSql =
    R"sql(SELECT SS.subname, SS.sync_error_count, SS.apply_error_count, -1,
    CASE WHEN S.pid IS NULL THEN '' ELSE COALESCE(S.received_lsn::text, '0/0') END
FROM pg_stat_subscription_stats SS
    JOIN pg_stat_subscription S ON SS.subid = S.subid
WHERE S.leader_pid IS NULL
ORDER BY SS.subname ASC)sql";

// Version 15 has no leader_pid column. The condition on relid leaves out table synchronization
// workers, whose rows name the table they copy.
constexpr std::string_view subscriberPidSql =
    R"sql(SELECT SS.subname, SS.sync_error_count, SS.apply_error_count, -1,
    CASE WHEN S.pid IS NULL THEN '' ELSE COALESCE(S.received_lsn::text, '0/0') END
FROM pg_stat_subscription_stats SS
    JOIN pg_stat_subscription S ON SS.subid = S.subid
WHERE S.relid IS NULL
ORDER BY SS.subname ASC)sql";

// Version 14 has no subscription statistics. A subscription keeps its row
// while its apply worker is not running; its received position is then
// empty, and "0/0" while a running worker has received nothing yet.
constexpr Variant subscriberQueries[] = {{0, {}},
                                         {150000, subscriberPidSql},
                                         {160000, subscriberLeaderSql},
                                         {180000, subscriberConflictSumSql}};

// Physical 0, logical 1, neither sender nor slot 2; a sender decides over
// its slot.
int kindOf(const model::wsrsInfo& e) {
  if (e.WS) return e.WS->Logical ? 1 : 0;
  if (e.RS) return e.RS->Logical ? 1 : 0;
  return 2;
}

// One row of the sender/slot query: the sender's columns are NULL for a slot
// without a sender, and the slot's for a sender without a slot.
Result<model::wsrsInfo> readWSRS(const pg::Row& row) {
  // Everything is optional because the outer join can null either half of the row; the COALESCE
  // calls inside the WITH part act before the join and do not prevent that.
  std::optional<std::string> state, client, sentLSN, command;
  std::optional<int64_t> writeLag, flushLag, replayLag;
  std::optional<std::string> slotName, slotType, walStatus, reason;
  std::optional<bool> active;
  std::optional<int64_t> inactiveSince;
  std::optional<std::string> appName, clientAddr, database;
  std::optional<int64_t> currentBytes, replayLagBytes, retainedBytes;
  // The order of the targets must match the select list of both sender/slot texts.
  if (auto st = row.scan(state, client, writeLag, flushLag, replayLag, sentLSN, command, slotName,
                         slotType, active, walStatus, inactiveSince, reason, appName, clientAddr,
                         currentBytes, replayLagBytes, database, retainedBytes);
      !st) {
    return std::unexpected(std::move(st.error()));
  }
  model::wsrsInfo e;
  // A null state is read as "no sender on this row"; the other sender columns are then ignored.
  if (state) {
    // Each lag is kept in two forms, a duration and seconds, both made from the same microseconds.
    // Whether the sender is logical comes from its command and not from the slot type, so it is
    // also known for a sender without a slot.
    e.WS = model::wsInfo{
        .State = std::move(*state),
        .Client = client.value_or(""),
        .WriteLag = usecToDuration(writeLag),
        .FlushLag = usecToDuration(flushLag),
        .ReplayLag = usecToDuration(replayLag),
        .SentLSN = sentLSN.value_or(""),
        .Logical = isLogReg(command.value_or("")),
        .WriteLagSeconds = usecToSeconds(writeLag),
        .FlushLagSeconds = usecToSeconds(flushLag),
        .ReplayLagSeconds = usecToSeconds(replayLag),
        .ApplicationName = appName.value_or(""),
        .ClientAddr = clientAddr.value_or(""),
        .CurrentWALBytes = currentBytes,
        .ReplayLagBytes = replayLagBytes,
    };
  }
  // Checked independently of the sender, so a row with both halves fills both WS and RS.
  if (slotName) {
    // A null slot type compares unequal to "logical", so the slot then counts as physical.
    e.RS = model::rsInfo{
        .Name = std::move(*slotName),
        .Logical = slotType == "logical",
        .Active = active.value_or(false),
        .InactiveSince = usecToDuration(inactiveSince),
        .WALStatus = walStatusText(walStatus.value_or(""), reason.value_or("")),
        .InactiveSinceSeconds = usecToSeconds(inactiveSince),
        .Database = database.value_or(""),
        .RetainedBytes = retainedBytes,
    };
  }
  return e;
}

// Scans straight into the fields, in the column order that all the subscriber texts share.
Result<model::subscriberInfo> readSubscriber(const pg::Row& row) {
  model::subscriberInfo s;
  if (auto st = row.scan(s.Name, s.SyncErrors, s.ApplyErrors, s.Conflicts, s.ReceivedLSN); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return s;
}

}  // namespace

bool isLogReg(std::string_view command) {
  // Lower-casing makes the match independent of how the client wrote the command. The spaces
  // around "logical" demand a separate word: `START_REPLICATION SLOT "a" LOGICAL 0/0` matches,
  // while a slot named logical_a in a physical command does not.
  const std::string text = text::asciiLower(text::trimSpace(command));
  return text.starts_with("start_replication") && text.find(" logical ") != std::string::npos;
}

std::string senderText(std::string_view host, int64_t port) {
  // For example, "/tmp" with port 5432 gives "(unix):5432", and "db1" with port 0 gives "db1".
  const std::string_view shown = host.starts_with('/') ? std::string_view("(unix)") : host;
  if (port > 0) return fmt::format("{}:{}", shown, port);
  return std::string(shown);
}

std::string walStatusText(std::string_view status, std::string_view reason) {
  std::string text(status);
  if (!reason.empty()) {
    // The slash only separates two non-empty parts: "lost" and "wal_removed" give
    // "lost/wal_removed", an empty status gives the reason alone.
    if (!text.empty()) text += '/';
    text += reason;
  }
  return text;
}

void sortWSRS(std::vector<model::wsrsInfo>& list) {
  // Comparing a sender's client with a bare slot's name would not give a
  // consistent order, so within one kind all senders come before the slots
  // that have none.
  const auto key = [](const model::wsrsInfo& e) {
    // Compared left to right: kind, sender before bare slot, client, slot name. The views point
    // into the entry being compared, so a key must not outlive the comparison. Entries with equal
    // keys may end up in either order.
    return std::tuple(kindOf(e), e.WS ? 0 : 1,
                      e.WS ? std::string_view(e.WS->Client) : std::string_view(),
                      e.RS ? std::string_view(e.RS->Name) : std::string_view());
  };
  std::sort(list.begin(), list.end(),
            [&](const model::wsrsInfo& a, const model::wsrsInfo& b) { return key(a) < key(b); });
}

std::string_view conflictsQuery(int64_t versionNum) {
  return pick(conflictsQueries, versionNum);
}

std::string_view senderSlotQuery(int64_t versionNum) {
  return pick(senderSlotQueries, versionNum);
}

std::string_view subscriberQuery(int64_t versionNum) {
  return pick(subscriberQueries, versionNum);
}

// The role is asked on every call, since a standby can be promoted between two calls. Only the
// chosen path's Standby or Primary is set; the other is left as it was.
asio::awaitable<Status> collector::fillReplicationInfo(model::serverData& d) {
  bool inRecovery = false;
  const auto role = co_await query(recoverySql);
  // A failed query shows up here, in the scan of its result, as it does for the other queries
  // below.
  if (auto st = role.scan(inRecovery); !st) {
    co_return fail("failed to query pg_is_in_recovery(): " + st.error().message);
  }
  if (inRecovery) {
    const Status filled = co_await fillStandbyInfo(d);
    co_return filled;
  }
  const Status filled = co_await fillPrimaryInfo(d);
  co_return filled;
}

asio::awaitable<Status> collector::fillStandbyInfo(model::serverData& d) {
  // Attached at once, so that a later failure keeps what was read.
  auto& s = d.Standby.emplace();
  const auto positions = co_await query(positionsSql);
  std::optional<pg::Timestamp> lastTxn;
  if (auto st = positions.scan(s.Paused, lastTxn, s.ReceivedLSN, s.ReplayedLSN, d.CurrentWALBytes);
      !st) {
    // The scan writes directly into the model, so a failure could leave some fields filled. Both
    // targets are reset, while Standby itself stays set with default values.
    s = model::standbyInfo{};
    d.CurrentWALBytes.reset();
    co_return fail("failed to query pg_is_wal_replay_paused() and other functions: " +
                   st.error().message);
  }
  // The timestamp is null until a transaction has been replayed, hence the optional; text and
  // seconds are derived from the same value.
  s.LastTxn = time2str(lastTxn);
  s.LastTxnSeconds = unixSeconds(lastTxn);

  const auto receiver = co_await query(receiverSql);
  // Scanned into locals first, so that a missing row or an error leaves the receiver fields at
  // their defaults.
  std::string status, host, slot;
  int64_t port = 0;
  if (auto st = receiver.scan(status, host, port, slot); st) {
    s.ReceiverStatus = std::move(status);
    s.Sender = senderText(host, port);
    s.Slot = std::move(slot);
  } else if (!st.error().is(ErrorKind::noRows)) {
    // No row only means that no WAL receiver runs right now.
    co_return fail("failed to query pg_stat_wal_receiver: " + st.error().message);
  }

  const auto conflicts = co_await query(conflictsQuery(d.VersionNum));
  if (auto st = conflicts.scan(s.Conflicts); !st) {
    co_return fail("failed to query pg_stat_database_conflicts: " + st.error().message);
  }
  co_return Status{};
}

// A list that is set but empty means there was nothing to show. On an error the list is not
// assigned at all, and a failure while reading senders returns before subscribers are looked at.
asio::awaitable<Status> collector::fillPrimaryInfo(model::serverData& d) {
  auto& p = d.Primary.emplace();
  const auto lsn = co_await query(currentLSNSql);
  bool sendersOrSlots = false;
  if (auto st = lsn.scan(p.LSN, d.CurrentWALBytes, sendersOrSlots); !st) {
    // Undoes a partly completed scan, so that no position is kept from a failed read.
    p.LSN.clear();
    d.CurrentWALBytes.reset();
    co_return fail("failed to query pg_current_wal_lsn(): " + st.error().message);
  }

  // The flag came with the position, so a server without slots and senders is spared the join.
  if (sendersOrSlots) {
    const auto senders = co_await query(senderSlotQuery(d.VersionNum));
    auto wsrs = senders.collectRows<model::wsrsInfo>(readWSRS);
    if (!wsrs) {
      co_return fail("failed to query pg_replication_slots/pg_stat_replication/pg_stat_activity: " +
                     wsrs.error().message);
    }
    sortWSRS(*wsrs);
    d.WSRS = std::move(*wsrs);
  } else {
    d.WSRS.emplace();
  }

  const std::string_view subscriberSql = subscriberQuery(d.VersionNum);
  // Below version 150000 there is no text to run; the list is set to empty and the call succeeds
  // without another query.
  if (subscriberSql.empty()) {
    d.Subscribers.emplace();
    co_return Status{};
  }
  const auto any = co_await query(subscriptionsSql);
  bool subscriptions = false;
  if (auto st = any.scan(subscriptions); !st) {
    co_return fail("failed to query pg_stat_subscription_stats/pg_stat_subscription: " +
                   st.error().message);
  }
  // Without a subscription the statistics query is skipped, and the result is the same empty list.
  if (!subscriptions) {
    d.Subscribers.emplace();
    co_return Status{};
  }
  const auto subscribers = co_await query(subscriberSql);
  auto list = subscribers.collectRows<model::subscriberInfo>(readSubscriber);
  if (!list) {
    co_return fail("failed to query pg_stat_subscription_stats/pg_stat_subscription: " +
                   list.error().message);
  }
  d.Subscribers = std::move(*list);
  co_return Status{};
}

}  // namespace skerry::collector
