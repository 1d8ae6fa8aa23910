#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ts/chunk.hpp"
#include "ts/history_series.hpp"
#include "ts/rw_lock.hpp"
#include "ts/series.hpp"

namespace skerry::ts {

// The buckets of one read: `count` buckets of `step` seconds, the first
// starting at `first`.
struct HistoryWindow {
  std::uint32_t first = 0;
  std::uint32_t step = 1;
  std::uint32_t count = 0;
};

// One column of a read: the series at `index`, read as `kind`, into `out`
// (one value per bucket; NaN where the value is unknown).
struct HistoryColumn {
  std::size_t index;
  SeriesKind kind;
  std::span<double> out;
};

// The last hours of one server: a fixed number of series, each a list of
// chunks, appended to by the server's collector once a cycle and read by any
// thread. One lock for all the series keeps a server's cycle whole for
// readers; appends take it for well under a microsecond.
class History {
 public:
  History(std::chrono::seconds range, std::size_t seriesCount);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Stores one cycle's values at t, the value of series i at values[i]; a
  // series without a value gets no point. A point at or before the series'
  // last one is dropped: a second cycle within the same second, or a clock
  // set back.
  void Append(Clock::time_point t, std::span<const std::optional<double>> values);
  // Drops the chunks that ended more than the range before now, and those
  // that end more than Series::futureToleranceSecs after it.
  void Expire(Clock::time_point now);

  // Fills the columns over the window. A gauge gives its last value in each
  // bucket. A counter gives its increase over the bucket per second, from
  // the pairs of successive points whose later point lies in the bucket; a
  // pair in which the counter fell (a statistics reset, a restart) is left
  // out, and a bucket without any other pair is unknown.
  void Read(const HistoryWindow& w, std::span<const HistoryColumn> columns) const;

  // The time of the oldest point of any series; nullopt when there is none.
  std::optional<std::uint32_t> oldest() const;
  // The time of the newest point of any series; nullopt when there is none.
  std::optional<std::uint32_t> newest() const;
  std::chrono::seconds range() const { return range_; }
  std::size_t seriesCount() const { return series_.size(); }

  struct Footprint {
    std::size_t points = 0;
    std::size_t streamBytes = 0;  // the compressed streams alone
    std::size_t heapBytes = 0;    // everything held: chunks, streams, lists
  };
  Footprint footprint() const;

  // A chunk is closed once it holds this many points or spans a quarter of
  // the range, so that whole chunks expire with little more than the range
  // kept.
  static constexpr std::uint32_t chunkMaxPoints = 512;

 private:
  void append(std::vector<Chunk>& chunks, std::uint32_t t, double v);
  void readGauge(const std::vector<Chunk>& chunks, const HistoryWindow& w,
                 std::span<double> out) const;
  void readCounter(const std::vector<Chunk>& chunks, const HistoryWindow& w,
                   std::span<double> out) const;

  std::chrono::seconds range_;
  std::uint32_t chunkMaxSpanSecs_;
  mutable RwLock mtx_;
  std::vector<std::vector<Chunk>> series_;
};

}  // namespace skerry::ts
