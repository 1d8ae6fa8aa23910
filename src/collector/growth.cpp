#include "collector/growth.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <string_view>

#include "collector/collector.hpp"
#include "collector/variants.hpp"
#include "log/log.hpp"
#include "model/server_data.hpp"

namespace skerry::collector {

namespace {

// Each view is read once a cycle, whole: the growth rates and the metrics
// both take their counters from this one reading.
constexpr std::string_view bgwriterBefore17Sql = R"sql(
	SELECT  checkpoints_timed, checkpoints_req,
	        checkpoint_write_time, checkpoint_sync_time,
	        buffers_checkpoint, buffers_clean, maxwritten_clean,
	        buffers_backend, buffers_backend_fsync, buffers_alloc,
	        COALESCE(EXTRACT(EPOCH FROM stats_reset), 0),
	        current_setting('block_size')::int
	FROM    pg_stat_bgwriter)sql";

constexpr std::string_view bgwriterSql = R"sql(
	SELECT  buffers_clean, maxwritten_clean, buffers_alloc,
	        COALESCE(EXTRACT(EPOCH FROM stats_reset), 0),
	        current_setting('block_size')::int
	FROM    pg_stat_bgwriter)sql";

constexpr std::string_view checkpointerSql = R"sql(
	SELECT  num_timed, num_requested,
	        restartpoints_timed, restartpoints_req, restartpoints_done,
	        write_time, sync_time, buffers_written,
	        COALESCE(EXTRACT(EPOCH FROM stats_reset), 0),
	        current_setting('block_size')::int
	FROM    pg_stat_checkpointer)sql";

constexpr Variant bgwriterQueries[] = {{0, bgwriterBefore17Sql}, {170000, bgwriterSql}};
constexpr Variant checkpointerQueries[] = {{0, {}}, {170000, checkpointerSql}};

// The window over which growth becomes a per-minute rate.
constexpr std::chrono::seconds rateWindow{300};
constexpr double windowMinutes = 5;

// One counter kept in the store: where its reading comes from this cycle
// (nullopt when its query failed) and which rate field it feeds.
struct Counter {
  std::string_view id;
  std::optional<double> (*reading)(const model::serverData&, const model::addlData&,
                                   const Readings&);
  double model::serverData::*rate;
};

constexpr std::array<Counter, 6> counters{{
    {"wal_archived_count",
     [](const model::serverData& d, const model::addlData&, const Readings&) {
       return d.WALArchivedCount == -1
                  ? std::nullopt
                  : std::optional<double>(static_cast<double>(d.WALArchivedCount));
     },
     &model::serverData::WALArchivalRate},
    {"bgwriter_disk_write_bytes",
     [](const model::serverData&, const model::addlData& a, const Readings& r) {
       return r.bgwriter ? std::optional<double>(static_cast<double>(a.bgwDiskWriteBytes))
                         : std::nullopt;
     },
     &model::serverData::BGWDiskWrite},
    {"checkpoints_timed",
     [](const model::serverData&, const model::addlData& a, const Readings& r) {
       return r.checkpointer ? std::optional<double>(static_cast<double>(a.cpsTimed))
                             : std::nullopt;
     },
     &model::serverData::CPSTimed},
    {"checkpoints_requested",
     [](const model::serverData&, const model::addlData& a, const Readings& r) {
       return r.checkpointer ? std::optional<double>(static_cast<double>(a.cpsRequested))
                             : std::nullopt;
     },
     &model::serverData::CPSRequested},
    {"checkpointer_disk_write_time",
     [](const model::serverData&, const model::addlData& a, const Readings& r) {
       return r.checkpointer ? std::optional<double>(a.cpDiskWriteTime) : std::nullopt;
     },
     &model::serverData::CPDiskTime},
    {"checkpointer_disk_write_bytes",
     [](const model::serverData&, const model::addlData& a, const Readings& r) {
       return r.checkpointer ? std::optional<double>(static_cast<double>(a.cpDiskWriteBytes))
                             : std::nullopt;
     },
     &model::serverData::CPDiskWrite},
}};

}  // namespace

std::string_view bgwriterQuery(int64_t versionNum) {
  return pick(bgwriterQueries, versionNum);
}

std::string_view checkpointerQuery(int64_t versionNum) {
  return pick(checkpointerQueries, versionNum);
}

namespace {

void deriveGrowthCounters(model::addlData& a, int64_t blockSize) {
  a.bgwDiskWriteBytes = a.buffersClean * blockSize;
  // Restartpoints are a standby's checkpoints; before version 17 the
  // checkpoint counters include them.
  a.cpsTimed = a.checkpointsTimed + a.restartpointsTimed;
  a.cpsRequested = a.checkpointsReq + a.restartpointsReq;
  a.cpDiskWriteTime = a.checkpointWriteTime + a.checkpointSyncTime;
  a.cpDiskWriteBytes = a.buffersCheckpoint * blockSize;
}

}  // namespace

asio::awaitable<Status> collector::fillBGWCPData(const model::serverData& d, model::addlData& addl,
                                                 Readings& readings) {
  const std::string_view checkpointerText = checkpointerQuery(d.VersionNum);
  // Without a statement of its own, the checkpointer's counters come with the bgwriter's.
  const bool together = checkpointerText.empty();
  int64_t blockSize = 0;
  const auto bgwriter = co_await query(bgwriterQuery(d.VersionNum));
  const Status bgwriterRead =
      together ? bgwriter.scan(addl.checkpointsTimed, addl.checkpointsReq, addl.checkpointWriteTime,
                               addl.checkpointSyncTime, addl.buffersCheckpoint, addl.buffersClean,
                               addl.maxwrittenClean, addl.buffersBackend, addl.buffersBackendFsync,
                               addl.buffersAlloc, addl.bgwriterStatsReset, blockSize)
               : bgwriter.scan(addl.buffersClean, addl.maxwrittenClean, addl.buffersAlloc,
                               addl.bgwriterStatsReset, blockSize);
  if (!bgwriterRead) {
    addl = {};
    co_return fail("failed to query pg_stat_bgwriter: " + bgwriterRead.error().message);
  }
  readings.bgwriter = true;
  if (!together) {
    const auto checkpointer = co_await query(checkpointerText);
    if (auto st =
            checkpointer.scan(addl.checkpointsTimed, addl.checkpointsReq, addl.restartpointsTimed,
                              addl.restartpointsReq, addl.restartpointsDone,
                              addl.checkpointWriteTime, addl.checkpointSyncTime,
                              addl.buffersCheckpoint, addl.checkpointerStatsReset, blockSize);
        !st) {
      const model::addlData bgwriterOnly{.buffersClean = addl.buffersClean,
                                         .maxwrittenClean = addl.maxwrittenClean,
                                         .buffersAlloc = addl.buffersAlloc,
                                         .bgwriterStatsReset = addl.bgwriterStatsReset};
      addl = bgwriterOnly;
      deriveGrowthCounters(addl, blockSize);
      co_return fail("failed to query pg_stat_checkpointer: " + st.error().message);
    }
  }
  readings.checkpointer = true;
  deriveGrowthCounters(addl, blockSize);
  co_return Status{};
}

void collector::storeTs(std::chrono::system_clock::time_point t, const model::serverData& d,
                        const model::addlData& addl, const Readings& readings) {
  // The store keeps at most one point a second: under a sub-second refresh,
  // a cycle in the same second as the last stored point has nothing to add.
  const std::uint32_t second = ts::toSeconds(t);
  if (lastStoredSecond_ == second) return;
  lastStoredSecond_ = second;
  for (const auto& c : counters) {
    // A reading whose query failed is not a value of the counter: storing
    // it would show a false burst or a false standstill for five minutes.
    const auto value = c.reading(d, addl, readings);
    if (!value) continue;
    if (auto st = tsStore_.Add(c.id, t, *value); !st) {
      log::warn("failed to add to timeseries store", {"id", c.id}, {"server", name_},
                {"error", st.error()});
    }
  }
}

void collector::fillFromTs(std::chrono::system_clock::time_point t, model::serverData& d) {
  for (const auto& c : counters) {
    const auto growth = tsStore_.QueryGrowth(c.id, t - rateWindow, t);
    // A counter that was never read has no series yet: unknown like an empty window, and no
    // warning in every cycle for what the failed reading already reported.
    if (!growth && !growth.error().is(ErrorKind::noSuchSeries)) {
      log::warn("failed to query growth from timeseries store", {"id", c.id}, {"server", name_},
                {"error", growth.error()});
    }
    // No point in the window: the rate is unknown, not -0.2. So it is when two readings near
    // the largest double differ by more than a double holds, which JSON could not show.
    const bool known = growth && *growth >= 0 && std::isfinite(*growth);
    d.*c.rate = known ? *growth / windowMinutes : -1;
  }
}

}  // namespace skerry::collector
