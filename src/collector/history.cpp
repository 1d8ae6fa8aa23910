/*
 * Turns one snapshot into a row of optional numbers and appends it to the history. storeHistory
 * builds the row through historyRow, which fills single cells directly and groups of cells from
 * tables that pair a series column with a struct member. Cells start empty and stay so when their
 * section was not read, so a gap remains distinct from a real 0.
 */
#include "collector/history.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/collector.hpp"
#include "model/server_data.hpp"

namespace skerry::collector {

namespace {

// The result is dereferenced unchecked, so the name must be an existing series. The tables below
// are constexpr and resolve their names during compilation.
constexpr std::size_t at(std::string_view name) {
  return *ts::historySeriesIndex(name);
}

// A count whose section failed is -1: no value.
std::optional<double> count(int64_t value) {
  if (value < 0) return std::nullopt;
  return static_cast<double>(value);
}

// Takes the value as it is, with no test for -1: historyRow calls it only once the optional that
// holds the whole section is known to be set.
std::optional<double> number(int64_t value) {
  return static_cast<double>(value);
}

// The per-database sums by series.
struct TotalField {
  std::size_t column;
  int64_t model::databaseTotals::*field;
};

constexpr TotalField totalFields[] = {
    {at("commits"), &model::databaseTotals::commits},
    {at("rollbacks"), &model::databaseTotals::rollbacks},
    {at("tuples_inserted"), &model::databaseTotals::tupInserted},
    {at("tuples_updated"), &model::databaseTotals::tupUpdated},
    {at("tuples_deleted"), &model::databaseTotals::tupDeleted},
    {at("tuples_fetched"), &model::databaseTotals::tupFetched},
    {at("tuples_returned"), &model::databaseTotals::tupReturned},
    {at("blocks_read"), &model::databaseTotals::blksRead},
    {at("blocks_hit"), &model::databaseTotals::blksHit},
    {at("temp_bytes"), &model::databaseTotals::tempBytes},
    {at("deadlocks"), &model::databaseTotals::deadlocks},
};

struct CounterField {
  std::size_t column;
  int64_t model::addlData::*field;
};

constexpr CounterField counterFields[] = {
    {at("checkpoints_timed"), &model::addlData::cpsTimed},
    {at("checkpoints_requested"), &model::addlData::cpsRequested},
    {at("checkpoint_write_bytes"), &model::addlData::cpDiskWriteBytes},
    {at("bgwriter_write_bytes"), &model::addlData::bgwDiskWriteBytes},
};

struct BackendField {
  std::size_t column;
  int64_t model::backendInfo::*field;
};

constexpr BackendField backendFields[] = {
    {at("backends_active"), &model::backendInfo::ClientBEsRunning},
    {at("backends_idle"), &model::backendInfo::ClientBEsIdling},
    {at("backends_idle_in_transaction"), &model::backendInfo::ClientBEsIdlingInTx},
    {at("backends_waiting"), &model::backendInfo::ClientBEsBlocked},
};

double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// The standby branch comes first and always returns, so a standby that also has WAL senders
// reports its own delay and not theirs.
std::optional<double> replicationLagSeconds(const model::serverData& d) {
  if (d.Standby) {
    const auto& s = *d.Standby;
    if (s.ReplayedLSN.empty()) return std::nullopt;
    // Tested before the transaction time: on a quiet primary the last transaction grows old
    // although nothing waits, and its age would read as lag.
    if (s.ReceivedLSN == s.ReplayedLSN) return 0.0;
    if (!s.LastTxnSeconds) return std::nullopt;
    // Fetched at 1000.5 with the last transaction at 998.0 gives 2.5; a transaction time ahead of
    // the fetch gives 0 rather than a negative lag.
    return std::max(0.0, unixSeconds(d.FetchedAt) - *s.LastTxnSeconds);
  }
  if (!d.WSRS) return std::nullopt;
  // Starts empty rather than at 0, so that a list without a single usable sender yields no value.
  // Senders with lags of none, 0.4 and 2.1 take it through 0, 0.4 and 2.1.
  std::optional<double> lag;
  for (const auto& wsrs : *d.WSRS) {
    if (!wsrs.WS) continue;
    lag = std::max(lag.value_or(0.0), wsrs.WS->ReplayLagSeconds.value_or(0.0));
  }
  return lag;
}

HistoryRow historyRow(const model::serverData& d) {
  HistoryRow row;
  row[at("transactions")] = count(d.TxnCount);
  // -1 system backends marks the section as not read; its cells then stay empty, including the
  // transaction age.
  if (d.Backends.SystemBEs != -1) {
    for (const auto& f : backendFields) row[f.column] = count(d.Backends.*f.field);
    row[at("oldest_transaction_age")] = d.Backends.TxnsOpenSeconds;
  }
  if (d.DatabaseTotals) {
    for (const auto& f : totalFields) row[f.column] = number((*d.DatabaseTotals).*f.field);
    // The size is optional on its own, so it can be missing while the other sums are stored.
    if (d.DatabaseTotals->sizeBytes) {
      row[at("database_size")] = static_cast<double>(*d.DatabaseTotals->sizeBytes);
    }
  }
  if (d.CurrentWALBytes) row[at("wal_bytes")] = static_cast<double>(*d.CurrentWALBytes);
  row[at("replication_lag")] = replicationLagSeconds(d);
  if (d.Counters) {
    for (const auto& f : counterFields) row[f.column] = number((*d.Counters).*f.field);
  }
  // The archiver counts have no optional around them; count() turns their -1 into an empty cell.
  row[at("wal_archived")] = count(d.WALArchivedCount);
  row[at("wal_failed")] = count(d.WALFailedCount);
  return row;
}

void collector::storeHistory(std::chrono::system_clock::time_point t, const model::serverData& d) {
  // Without a history attached there is nothing to do, and the row is not built.
  if (!history_) return;
  const HistoryRow row = historyRow(d);
  history_->Append(t, row);
}

}  // namespace skerry::collector
