#include "collector/cycle.hpp"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "collector/collector.hpp"
#include "log/log.hpp"
#include "model/server_data.hpp"

namespace skerry::collector {

namespace {

// Current minus previous, when the previous value is not the failure marker.
void setDelta(int64_t& delta, int64_t current, int64_t previous) {
  if (previous != -1) delta = current - previous;
}

}  // namespace

// Counted in doubles: the server's counts may lie anywhere in int64 and, after a clock step, the
// snapshots a nanosecond apart, so the rate may have no int64 to become.
Result<int64_t> transactionsPerSecond(const model::serverData& d, const model::serverData& prev) {
  const std::chrono::duration<double> elapsed = d.FetchedAt - prev.FetchedAt;
  if (elapsed.count() <= 0) return 0;
  const double rate =
      (static_cast<double>(d.TxnCount) - static_cast<double>(prev.TxnCount)) / elapsed.count();
  constexpr double limit = 0x1p63;
  if (!(rate >= -limit && rate < limit)) {
    return fail(fmt::format("transaction rate {:g} per second out of range for int64", rate));
  }
  return static_cast<int64_t>(rate);
}

asio::awaitable<void> collector::fillDataAndDeltas(model::serverData& d,
                                                   const model::serverData* prev) {
  // Every section runs whatever the ones before it gave; a failure costs
  // only that section's fields and changes. After a stop, the sections
  // fail for want of a connection, which is no news.
  using model::Section;
  const auto section = [&](Status st, Section part, std::string_view message) {
    if (!st) d.FailedSections.add(part);
    if (!st && !stopSignal_.stopped()) log::warn(message, {"server", name_}, {"error", st.error()});
    return st.has_value() && prev != nullptr;
  };

  section(co_await fillSystemInfo(d), Section::status, "failed to get system info");
  section(co_await fillSettings(d), Section::status, "failed to get settings");

  if (section(co_await fillBackendInfo(d), Section::status, "failed to get backend info")) {
    d.Backends.setDeltas(prev->Backends);
  }
  if (section(co_await fillTxnCount(d), Section::status, "failed to get total transaction count") &&
      prev->TxnCount != -1) {
    const auto tps = transactionsPerSecond(d, *prev);
    if (tps) {
      d.TPS = *tps;
    } else {
      section(std::unexpected(tps.error()), Section::status,
              "failed to get total transaction count");
    }
  }
  if (section(co_await fillVacuumCount(d), Section::status, "failed to get vacuum count")) {
    setDelta(d.DeltaVacuumCount, d.VacuumCount, prev->VacuumCount);
  }
  if (section(co_await fillWALCounts(d), Section::wal, "failed to get WAL counts")) {
    setDelta(d.DeltaWALFileCount, d.WALFileCount, prev->WALFileCount);
    setDelta(d.DeltaWALFileSize, d.WALFileSize, prev->WALFileSize);
    setDelta(d.DeltaReadyWALFileCount, d.ReadyWALFileCount, prev->ReadyWALFileCount);
  }
  if (section(co_await fillWALArchiving(d), Section::wal, "failed to get WAL archiving info")) {
    setDelta(d.DeltaWALArchivedCount, d.WALArchivedCount, prev->WALArchivedCount);
    setDelta(d.DeltaWALFailedCount, d.WALFailedCount, prev->WALFailedCount);
  }
  section(co_await fillReplicationInfo(d), Section::replication, "failed to get replication info");
  section(co_await fillIdlingInTxBEInfo(d), Section::backends,
          "failed to get idling-in-transaction backends info");
  section(co_await fillBlockedBEInfo(d), Section::backends, "failed to get blocked backends info");
  section(co_await fillProgress(d), Section::progress, "failed to get progress info");
  section(co_await fillDatabases(d), Section::databases, "failed to get database statistics");
  section(co_await fillLongQueries(d), Section::queries, "failed to get long-running queries");
}

}  // namespace skerry::collector
