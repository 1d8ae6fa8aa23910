#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace skerry::ts {

// How a series is read back: a counter is stored raw and read as a
// per-second rate, a gauge as it was read.
enum class SeriesKind : std::uint8_t { counter, gauge };

// One series of a server's history. The unit is that of the values read
// back, so a counter's is per second.
struct HistorySeries {
  std::string_view name;
  std::string_view unit;
  SeriesKind kind;
};

// Every series a history keeps, in the order of its columns.
inline constexpr std::array<HistorySeries, 26> historySeries{{
    {"transactions", "tx/s", SeriesKind::counter},
    {"commits", "tx/s", SeriesKind::counter},
    {"rollbacks", "tx/s", SeriesKind::counter},
    {"backends_active", "backends", SeriesKind::gauge},
    {"backends_idle", "backends", SeriesKind::gauge},
    {"backends_idle_in_transaction", "backends", SeriesKind::gauge},
    {"backends_waiting", "backends", SeriesKind::gauge},
    {"oldest_transaction_age", "s", SeriesKind::gauge},
    {"tuples_inserted", "rows/s", SeriesKind::counter},
    {"tuples_updated", "rows/s", SeriesKind::counter},
    {"tuples_deleted", "rows/s", SeriesKind::counter},
    {"tuples_fetched", "rows/s", SeriesKind::counter},
    {"tuples_returned", "rows/s", SeriesKind::counter},
    {"blocks_read", "blocks/s", SeriesKind::counter},
    {"blocks_hit", "blocks/s", SeriesKind::counter},
    {"temp_bytes", "B/s", SeriesKind::counter},
    {"deadlocks", "1/s", SeriesKind::counter},
    {"wal_bytes", "B/s", SeriesKind::counter},
    {"replication_lag", "s", SeriesKind::gauge},
    {"checkpoints_timed", "1/s", SeriesKind::counter},
    {"checkpoints_requested", "1/s", SeriesKind::counter},
    {"checkpoint_write_bytes", "B/s", SeriesKind::counter},
    {"bgwriter_write_bytes", "B/s", SeriesKind::counter},
    {"wal_archived", "files/s", SeriesKind::counter},
    {"wal_failed", "files/s", SeriesKind::counter},
    {"database_size", "B", SeriesKind::gauge},
}};

inline constexpr std::size_t historySeriesCount = historySeries.size();

// The column of the series of that name; nullopt for a name no series has.
constexpr std::optional<std::size_t> historySeriesIndex(std::string_view name) {
  for (std::size_t i = 0; i < historySeries.size(); ++i) {
    if (historySeries[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace skerry::ts
