#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <random>
#include <string_view>

#include "ts/chunk.hpp"
#include "ts/series.hpp"
#include "ts/store.hpp"

namespace {

std::atomic<long> allocations{0};
std::atomic<long> liveBytes{0};

constexpr std::size_t header = alignof(std::max_align_t);

}  // namespace

// Every heap allocation of the process is counted, and its size kept in front of the block so
// that the bytes still held can be read at any moment. Not inlined, so that the compiler does
// not pair malloc and free across a new and a delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  auto* block = static_cast<std::byte*>(std::malloc(n + header));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = n;
  liveBytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
  return block + header;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<std::byte*>(p) - header;
  liveBytes.fetch_sub(static_cast<long>(*reinterpret_cast<std::size_t*>(block)),
                      std::memory_order_relaxed);
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace skerry {
namespace {

using namespace std::chrono_literals;
using ts::Clock;

const Clock::time_point start = Clock::time_point(1'700'000'000s);
// Far enough before the 32-bit seconds run out.
const Clock::time_point end = Clock::time_point(4'000'000'000s);

// Readings of one counter every 30 s, in three shapes.
enum class Counter { bytes, milliseconds, rare };

class Readings {
 public:
  explicit Readings(Counter kind) : kind_(kind) {}

  double next() {
    switch (kind_) {
      case Counter::bytes:  // buffers of 8 kB written by the background writer
        value_ += 8192.0 * static_cast<double>(rng_() % 2000);
        break;
      case Counter::milliseconds:  // checkpoint write and sync time, with fractions
        value_ += static_cast<double>(rng_() % 100000) / 1000.0;
        break;
      case Counter::rare:  // checkpoints: mostly unchanged
        value_ += rng_() % 10 == 0 ? 1 : 0;
        break;
    }
    return value_;
  }

 private:
  Counter kind_;
  std::mt19937_64 rng_{42};
  double value_ = 1e9;
};

// The readings of a few thousand cycles, made before the timed loops.
std::array<double, 4096> readingsOf(Counter kind) {
  Readings r(kind);
  std::array<double, 4096> values{};
  for (double& v : values) v = r.next();
  return values;
}

// The six series of a collector, as its cycle adds to them.
constexpr std::string_view seriesIDs[] = {
    "wal_archived_count",    "bgwriter_disk_write_bytes",    "checkpoints_timed",
    "checkpoints_requested", "checkpointer_disk_write_time", "checkpointer_disk_write_bytes"};

// One point per series every 30 s, the series in turn; expiry runs every 64 cycles, so its
// cost is in the figure but hardly weighs.
void storeAdd(benchmark::State& state) {
  const auto values = readingsOf(Counter::bytes);
  ts::Store store;
  auto t = start;
  double base = 0;
  std::size_t i = 0;
  std::size_t id = 0;
  for (auto _ : state) {
    auto added = store.Add(seriesIDs[id], t, base + values[i % values.size()]);
    benchmark::DoNotOptimize(added);
    if (++id < std::size(seriesIDs)) continue;
    id = 0;
    t += 30s;
    if (++i % values.size() == 0) base += values.back();
    if (i % 64 == 0) store.Expire(t);
    if (t >= end) {
      state.PauseTiming();
      store = ts::Store();
      t = start;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(storeAdd);

// The growth query of a cycle: five minutes of points every 30 s, in a series kept as the
// collector keeps it (expiry every 60 s).
void storeQueryGrowth(benchmark::State& state) {
  Readings readings(Counter::bytes);
  ts::Store store;
  auto t = start;
  for (int i = 0; i < 1000; ++i) {
    t += 30s;
    if (!store.Add("bgwriter_disk_write_bytes", t, readings.next())) state.SkipWithError("add");
    if (i % 2 == 1) store.Expire(t);
  }
  const long before = allocations.load();
  for (auto _ : state) {
    auto growth = store.QueryGrowth("bgwriter_disk_write_bytes", t - 300s, t);
    benchmark::DoNotOptimize(growth);
  }
  state.counters["allocs_per_query"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(storeQueryGrowth);

// Stream size per point as in the Gorilla paper's comparison: the first point of a chunk counts
// its 12 bytes, every other one its record.
double streamBytesPerPoint(Counter kind, int pointsPerChunk) {
  Readings readings(kind);
  double bytes = 0;
  int points = 0;
  auto t = start;
  for (int c = 0; c < 200; ++c) {
    ts::Chunk chunk = ts::Chunk::InitChunk({});
    for (int i = 0; i < pointsPerChunk; ++i) {
      t += 30s;
      if (!chunk.Add(ts::toSeconds(t), readings.next())) return -1;
    }
    bytes += 12 + chunk.stream().w.size() + chunk.stream().n / 8.0;
    points += pointsPerChunk;
  }
  return bytes / points;
}

// Memory of one series in steady state: points every 30 s, expiry every 60 s, over a day. The
// bytes are the series object and every heap byte it holds, sampled after each add and each
// expiry.
void seriesMemory(benchmark::State& state) {
  const auto kind = static_cast<Counter>(state.range(0));
  long most = 0;
  double total = 0;
  double pointsHeld = 0;
  int samples = 0;
  for (auto _ : state) {
    Readings readings(kind);
    const long base = liveBytes.load();
    auto* series = new ts::Series();
    const long own = liveBytes.load() - base;
    auto sample = [&] {
      const long bytes = liveBytes.load() - base - own + static_cast<long>(sizeof(ts::Series));
      most = std::max(most, bytes);
      total += static_cast<double>(bytes);
      for (const auto& span : series->chunkSpans()) pointsHeld += span.count;
      ++samples;
    };
    auto t = start;
    for (int i = 0; i < 2880; ++i) {
      t += 30s;
      if (!series->Add(t, readings.next())) state.SkipWithError("add");
      // The first hour settles the chunk list.
      if (i >= 120) sample();
      if (i % 2 == 1) {
        series->Expire(t);
        if (i >= 120) sample();
      }
    }
    delete series;
  }
  state.counters["bytes_max"] = static_cast<double>(most);
  state.counters["bytes_mean"] = total / samples;
  state.counters["points_held_mean"] = pointsHeld / samples;
  state.counters["bytes_per_point_held"] = total / pointsHeld;
  state.counters["stream_bytes_per_point_150s"] = streamBytesPerPoint(kind, 6);
  state.counters["stream_bytes_per_point_2h"] = streamBytesPerPoint(kind, 240);
}
BENCHMARK(seriesMemory)
    ->ArgName("counter")
    ->Arg(static_cast<int>(Counter::bytes))
    ->Arg(static_cast<int>(Counter::milliseconds))
    ->Arg(static_cast<int>(Counter::rare))
    ->Iterations(1);

}  // namespace
}  // namespace skerry

BENCHMARK_MAIN();
