#include "ts/history.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

namespace skerry::ts {

namespace {

constexpr double unknown = std::numeric_limits<double>::quiet_NaN();

// The last second of the window, in 64 bits: the window may end past 2106.
std::uint64_t windowEnd(const HistoryWindow& w) {
  return std::uint64_t{w.first} + std::uint64_t{w.count} * w.step - 1;
}

std::uint32_t lastSecond(const HistoryWindow& w) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(windowEnd(w), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

History::History(std::chrono::seconds range, std::size_t seriesCount)
    : range_(range),
      chunkMaxSpanSecs_(static_cast<std::uint32_t>(std::max<std::int64_t>(range.count() / 4, 1))),
      series_(seriesCount) {}

void History::Append(Clock::time_point t, std::span<const std::optional<double>> values) {
  const std::uint32_t secs = toSeconds(t);
  std::unique_lock lock(mtx_);
  const std::size_t n = std::min(values.size(), series_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (values[i]) append(series_[i], secs, *values[i]);
  }
}

void History::append(std::vector<Chunk>& chunks, std::uint32_t t, double v) {
  if (!chunks.empty()) {
    Chunk& last = chunks.back();
    if (t <= last.lastT()) return;
    if (last.count() < chunkMaxPoints && last.lastT() - last.firstT() < chunkMaxSpanSecs_) {
      if (last.Add(t, v)) return;
    }
    // Closed for good: a copy holds its stream in a block of the exact size.
    last = Chunk(last);
  }
  if (chunks.size() == chunks.capacity()) {
    chunks.reserve(chunks.size() < 4 ? chunks.size() + 1 : chunks.size() + chunks.size() / 2);
  }
  // Most series hold whole numbers. A value that is none ends an integer chunk and begins the
  // next one in the XOR form.
  chunks.push_back(Chunk::integral(v) ? Chunk::InitIntegerChunk() : Chunk::InitChunk({}));
  (void)chunks.back().Add(t, v);
}

void History::Expire(Clock::time_point now) {
  const auto nowSecs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto cutoff =
      static_cast<std::uint32_t>(std::max<std::int64_t>(nowSecs - range_.count(), 0));
  const auto latest = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      nowSecs + Series::futureToleranceSecs, 0, std::numeric_limits<std::uint32_t>::max()));
  std::unique_lock lock(mtx_);
  for (auto& chunks : series_) {
    std::erase_if(chunks, [&](const Chunk& c) { return c.lastT() < cutoff || c.lastT() > latest; });
    // A history turned quiet gives back its list.
    if (chunks.empty()) chunks.shrink_to_fit();
  }
}

void History::Read(const HistoryWindow& w, std::span<const HistoryColumn> columns) const {
  std::shared_lock lock(mtx_);
  for (const auto& column : columns) {
    std::fill(column.out.begin(), column.out.end(), unknown);
    if (column.index >= series_.size() || w.count == 0 || w.step == 0) continue;
    const auto out = column.out.first(std::min<std::size_t>(column.out.size(), w.count));
    if (column.kind == SeriesKind::gauge) {
      readGauge(series_[column.index], w, out);
    } else {
      readCounter(series_[column.index], w, out);
    }
  }
}

// The bucket of each time, found by stepping on from the last one rather than by dividing:
// times come in order, and a division per point cost a third of a read.
class BucketCursor {
 public:
  explicit BucketCursor(const HistoryWindow& w)
      : step_(w.step), end_(std::uint64_t{w.first} + w.step) {}
  std::size_t at(std::uint32_t t) {
    if (t < end_) return index_;
    // Mostly the next bucket; a gap skips several.
    const std::uint64_t ahead = t < end_ + step_ ? 1 : (t - end_) / step_ + 1;
    index_ += ahead;
    end_ += ahead * step_;
    return index_;
  }

 private:
  std::uint64_t step_;
  std::uint64_t end_;
  std::size_t index_ = 0;
};

// A chunk's points in [from, to], decoded at once: the loops over them then keep their state in
// registers, where a callback per point kept it in memory (twice the time of a read). A
// history's chunks hold at most chunkMaxPoints points.
struct Decoded {
  std::array<std::uint32_t, History::chunkMaxPoints> t;
  std::array<double, History::chunkMaxPoints> v;
  std::size_t n = 0;
};

void decode(const Chunk& c, std::uint32_t from, std::uint32_t to, Decoded& d) {
  d.n = c.Decode(from, to, d.t, d.v);
}

void History::readGauge(const std::vector<Chunk>& chunks, const HistoryWindow& w,
                        std::span<double> out) const {
  const std::uint32_t last = lastSecond(w);
  BucketCursor buckets(w);
  Decoded d;
  for (const Chunk& c : chunks) {
    if (c.lastT() < w.first) continue;
    if (c.firstT() > last) break;
    decode(c, w.first, last, d);
    for (std::size_t i = 0; i < d.n; ++i) {
      const std::size_t b = buckets.at(d.t[i]);
      if (b < out.size()) out[b] = d.v[i];
    }
  }
}

void History::readCounter(const std::vector<Chunk>& chunks, const HistoryWindow& w,
                          std::span<double> out) const {
  const std::uint32_t last = lastSecond(w);
  BucketCursor buckets(w);
  bool havePrev = false;
  std::uint32_t prevT = 0;
  double prevV = 0;
  // The bucket being summed: its increase and the seconds that it covers.
  std::size_t bucket = 0;
  double increase = 0;
  double seconds = 0;
  const auto flush = [&] {
    if (seconds > 0 && bucket < out.size()) out[bucket] = increase / seconds;
    increase = seconds = 0;
  };
  Decoded d;
  for (const Chunk& c : chunks) {
    if (c.lastT() < w.first) {
      // Only its last point matters: the one before the window.
      havePrev = true;
      prevT = c.lastT();
      prevV = c.lastV();
      continue;
    }
    if (c.firstT() > last) break;
    decode(c, 0, last, d);
    for (std::size_t i = 0; i < d.n; ++i) {
      const std::uint32_t t = d.t[i];
      const double v = d.v[i];
      if (t >= w.first) {
        const std::size_t b = buckets.at(t);
        if (b != bucket) {
          flush();
          bucket = b;
        }
        // A counter that fell was reset: the pair says nothing of the rate.
        if (havePrev && v >= prevV && std::isfinite(v - prevV)) {
          increase += v - prevV;
          seconds += t - prevT;
        }
      }
      havePrev = true;
      prevT = t;
      prevV = v;
    }
  }
  flush();
}

std::optional<std::uint32_t> History::oldest() const {
  std::shared_lock lock(mtx_);
  std::optional<std::uint32_t> t;
  for (const auto& chunks : series_) {
    if (!chunks.empty()) t = std::min(t.value_or(chunks.front().firstT()), chunks.front().firstT());
  }
  return t;
}

std::optional<std::uint32_t> History::newest() const {
  std::shared_lock lock(mtx_);
  std::optional<std::uint32_t> t;
  for (const auto& chunks : series_) {
    if (!chunks.empty()) t = std::max(t.value_or(chunks.back().lastT()), chunks.back().lastT());
  }
  return t;
}

History::Footprint History::footprint() const {
  std::shared_lock lock(mtx_);
  Footprint f;
  f.heapBytes = series_.capacity() * sizeof(std::vector<Chunk>);
  for (const auto& chunks : series_) {
    f.heapBytes += chunks.capacity() * sizeof(Chunk);
    for (const Chunk& c : chunks) {
      f.points += c.count();
      f.streamBytes += c.stream().w.size();
      f.heapBytes += c.heapBytes();
    }
  }
  return f;
}

}  // namespace skerry::ts
