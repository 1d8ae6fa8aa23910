#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "error.hpp"
#include "ts/chunk.hpp"
#include "ts/rw_lock.hpp"

namespace skerry::ts {

using Clock = std::chrono::system_clock;

// An instant as the chunks store it: whole seconds since the Unix epoch, truncated to 32 bits.
std::uint32_t toSeconds(Clock::time_point t);

// The last few minutes of one series: a list of chunks, oldest first, appended to at the end
// and expired whole from the front. Appends and expiry exclude each other and queries;
// queries run together.
class Series {
 public:
  Series() = default;
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;

  Status Add(Clock::time_point t, double v);
  // The increase between the first and the last point inside [from, to], never negative; -1
  // when no point lies there.
  Result<double> QueryGrowth(Clock::time_point from, Clock::time_point to) const;
  // Drops the chunks whose points are all older than now minus the series' range, and those
  // that end more than futureToleranceSecs after now: the clock was set back past them.
  void Expire(Clock::time_point now);

  // How far after now a chunk may end before the clock counts as set back past it. Within a
  // minute nothing stored is dropped, and new points are refused only until the clock passes
  // the last stored one again: about as long as a larger step waits for the next expiry pass
  // (one a minute) to clear the way. A leap second or an NTP step thus costs no history.
  static constexpr std::int64_t futureToleranceSecs = 60;

  struct ChunkSpan {
    std::uint32_t firstT, lastT, count;
    bool operator==(const ChunkSpan&) const = default;
  };
  std::vector<ChunkSpan> chunkSpans() const;

 private:
  Status addNewChunk(std::uint32_t t, double v);

  std::chrono::nanoseconds maxRange_ = std::chrono::seconds(300);
  std::uint32_t chunkMaxRangeSecs_ = 150;
  mutable RwLock mtx_;
  std::vector<Chunk> chunks_;
};

}  // namespace skerry::ts
