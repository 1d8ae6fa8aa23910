#include "ts/series.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

namespace skerry::ts {

std::uint32_t toSeconds(Clock::time_point t) {
  return static_cast<std::uint32_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

Status Series::Add(Clock::time_point t, double v) {
  const std::uint32_t secs = toSeconds(t);
  std::unique_lock lock(mtx_);
  if (!chunks_.empty()) {
    Chunk& last = chunks_.back();
    if (last.lastT() - last.firstT() < chunkMaxRangeSecs_) {
      auto added = last.Add(secs, v);
      if (added || !added.error().is(ErrorKind::chunkFull)) return added;
    }
  }
  return addNewChunk(secs, v);
}

Status Series::addNewChunk(std::uint32_t t, double v) {
  // A series holds two or three chunks in steady state: growing the list one chunk at a time
  // while it is short keeps no spare capacity around.
  if (chunks_.size() == chunks_.capacity()) {
    chunks_.reserve(chunks_.size() < 8 ? chunks_.size() + 1 : 2 * chunks_.size());
  }
  chunks_.push_back(Chunk::InitChunk({}));
  return chunks_.back().Add(t, v);
}

void Series::Expire(Clock::time_point now) {
  const auto range = std::chrono::duration_cast<std::chrono::seconds>(maxRange_).count();
  const auto nowSecs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Before the epoch plus the range, nothing can be old enough to go.
  const auto cutoff = static_cast<std::uint32_t>(std::max<std::int64_t>(nowSecs - range, 0));
  const auto latest = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      nowSecs + futureToleranceSecs, 0, std::numeric_limits<std::uint32_t>::max()));
  std::unique_lock lock(mtx_);
  // A chunk that ends after `latest` was written before the clock was set back. Kept, it would
  // refuse every later point as out of sequence and hold back the expiry of the chunks behind it
  // until the clock caught up again, however far away that is.
  std::erase_if(chunks_, [&](const Chunk& c) { return c.lastT() < cutoff || c.lastT() > latest; });
}

Result<double> Series::QueryGrowth(Clock::time_point from, Clock::time_point to) const {
  const std::uint32_t fromSecs = toSeconds(from);
  const std::uint32_t toSecs = toSeconds(to);
  bool seen = false;
  double first = 0;
  double last = 0;
  auto remember = [&](std::uint32_t, double v) -> Status {
    if (!seen) first = v;
    seen = true;
    last = v;
    return {};
  };
  std::shared_lock lock(mtx_);
  for (const Chunk& c : chunks_) {
    if (auto s = c.QueryCB(fromSecs, toSecs, remember); !s) return std::unexpected(s.error());
  }
  if (!seen) return -1.0;
  return first > last ? 0.0 : last - first;
}

std::vector<Series::ChunkSpan> Series::chunkSpans() const {
  std::shared_lock lock(mtx_);
  std::vector<ChunkSpan> spans;
  spans.reserve(chunks_.size());
  for (const Chunk& c : chunks_) spans.push_back({c.firstT(), c.lastT(), c.count()});
  return spans;
}

}  // namespace skerry::ts
