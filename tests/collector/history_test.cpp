/*
 * Checks how one collected snapshot becomes a row of history points. The row has an optional value
 * per series, and an unset one means no point for that cycle, which is how unread sections and
 * failed ones marked -1 must both appear. The replication lag is derived from the snapshot too, by
 * one path for a standby and another for a primary.
 */
#include "collector/history.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "model/server_data.hpp"

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;

// The index is dereferenced unchecked, so the name must be that of a known series; a misspelt one
// is undefined behaviour, not a failed expectation.
std::optional<double> column(const HistoryRow& row, std::string_view name) {
  return row[*ts::historySeriesIndex(name)];
}

// The same snapshot is filled in step by step and converted again after each stage, so the order
// of the assignments matters: a section set earlier is still there in the later rows.
TEST(historyRow, takesTheReadValuesAndLeavesTheRestOut) {
  model::serverData d;
  d.TxnCount = 1234;
  d.Backends.ClientBEsRunning = 3;
  d.Backends.ClientBEsIdlingInTx = 1;
  d.Backends.TxnsOpenSeconds = 42;
  d.WALArchivedCount = 7;
  d.WALFailedCount = 0;
  d.CurrentWALBytes = 1 << 24;
  const HistoryRow plain = historyRow(d);
  EXPECT_EQ(column(plain, "transactions"), 1234);
  EXPECT_EQ(column(plain, "backends_active"), 3);
  EXPECT_EQ(column(plain, "backends_idle_in_transaction"), 1);
  EXPECT_EQ(column(plain, "oldest_transaction_age"), 42);
  EXPECT_EQ(column(plain, "wal_bytes"), 1 << 24);
  EXPECT_EQ(column(plain, "wal_archived"), 7);
  // Not read in this cycle: the per-database sums, the checkpointer, sizes, lag.
  for (const auto name : {"commits", "tuples_fetched", "deadlocks", "checkpoints_timed",
                          "bgwriter_write_bytes", "database_size", "replication_lag"}) {
    EXPECT_EQ(column(plain, name), std::nullopt) << name;
  }

  // Until emplace() these sections are absent, which leaves their series without points. Once
  // present, their counters turn into values.
  auto& totals = d.DatabaseTotals.emplace();
  totals.commits = 10;
  totals.rollbacks = 2;
  totals.tupFetched = 99;
  totals.deadlocks = 1;
  auto& counters = d.Counters.emplace();
  counters.bgwDiskWriteBytes = 8192;
  counters.cpsTimed = 4;
  const HistoryRow full = historyRow(d);
  EXPECT_EQ(column(full, "commits"), 10);
  EXPECT_EQ(column(full, "rollbacks"), 2);
  EXPECT_EQ(column(full, "tuples_fetched"), 99);
  EXPECT_EQ(column(full, "deadlocks"), 1);
  EXPECT_EQ(column(full, "checkpoints_timed"), 4);
  EXPECT_EQ(column(full, "bgwriter_write_bytes"), 8192);
  // The totals are present by now but their size is still unset. Sizes are read less often than
  // the other sums, so this one field has to be able to stay out by itself.
  EXPECT_EQ(column(full, "database_size"), std::nullopt);
  d.DatabaseTotals->sizeBytes = 5'000'000;
  EXPECT_EQ(column(historyRow(d), "database_size"), 5'000'000);

  // Failed sections mark their counts -1: no point, not a fall to -1.
  d.TxnCount = -1;
  // A failed section must blank the values derived from it as well, so the age of the oldest
  // transaction goes together with the backend counts.
  d.Backends.setInvalid();
  d.WALArchivedCount = d.WALFailedCount = -1;
  const HistoryRow failed = historyRow(d);
  for (const auto name : {"transactions", "backends_active", "backends_waiting",
                          "oldest_transaction_age", "wal_archived", "wal_failed"}) {
    EXPECT_EQ(column(failed, name), std::nullopt) << name;
  }
}

// On a standby the lag is the fetch time minus the time of the last replayed transaction, here
// 1000 - 900 = 100 s, but that counts only while received and replayed positions differ. On an
// idle primary the last transaction grows old without any lag, hence the zero for equal positions.
TEST(replicationLagSeconds, isTheStandbysReplayDelayOrThePrimarysLargestLag) {
  model::serverData standby;
  standby.FetchedAt = std::chrono::system_clock::time_point(1000s);
  auto& s = standby.Standby.emplace();
  s.ReceivedLSN = s.ReplayedLSN = "0/3000000";
  s.LastTxnSeconds = 900;
  // Everything received is replayed: no lag, however old the last transaction.
  EXPECT_EQ(replicationLagSeconds(standby), 0);
  s.ReceivedLSN = "0/3001000";
  EXPECT_EQ(replicationLagSeconds(standby), 100);
  // With WAL still to replay and no transaction time to measure from, the lag is unknown, which
  // must not be reported as 0.
  s.LastTxnSeconds.reset();
  EXPECT_EQ(replicationLagSeconds(standby), std::nullopt);

  model::serverData primary;
  EXPECT_EQ(replicationLagSeconds(primary), std::nullopt);
  // An empty list still gives no value: without a sender there is nothing that could lag.
  primary.WSRS.emplace();
  EXPECT_EQ(replicationLagSeconds(primary), std::nullopt);
  const auto sender = [](std::optional<double> lag) {
    model::wsrsInfo w;
    w.WS.emplace().ReplayLagSeconds = lag;
    return w;
  };
  primary.WSRS->push_back(sender(1.5));
  // An entry with a slot and no sender has no lag to give and must be passed over when the maximum
  // is taken.
  primary.WSRS->emplace_back().RS.emplace();
  primary.WSRS->push_back(sender(4.25));
  primary.WSRS->push_back(sender(std::nullopt));
  EXPECT_EQ(replicationLagSeconds(primary), 4.25);
  // A sender whose lag the server no longer shows has caught up.
  primary.WSRS->resize(2);
  // After the resize one sender and one slot without a sender are left. The sender's presence is
  // what turns the unset lag into 0 instead of no value.
  primary.WSRS->at(0).WS->ReplayLagSeconds.reset();
  EXPECT_EQ(replicationLagSeconds(primary), 0);
}

}  // namespace
}  // namespace skerry::collector
