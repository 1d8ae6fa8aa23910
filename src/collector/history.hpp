#pragma once

#include <array>
#include <optional>

#include "ts/history_series.hpp"

namespace skerry::model {
struct serverData;
}

namespace skerry::collector {

// One cycle's values for the history, in the order of ts::historySeries:
// the raw counters and the gauges of the snapshot and of the readings
// beside it; nothing for a value that the cycle did not read.
using HistoryRow = std::array<std::optional<double>, ts::historySeriesCount>;
HistoryRow historyRow(const model::serverData& d);

// The replication lag in seconds: a standby's time since the last replayed
// transaction while WAL waits to be replayed (0 once all that arrived is
// replayed); a primary's largest replay lag of its WAL senders (0 for one
// whose lag the server no longer shows); nothing without either.
std::optional<double> replicationLagSeconds(const model::serverData& d);

}  // namespace skerry::collector
