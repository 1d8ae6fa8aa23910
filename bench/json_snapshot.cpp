// Encoding a full snapshot: time and heap allocations per encoding.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "json/writer.hpp"
#include "model/server_data.hpp"

namespace {

// Two benchmarks serialise one hand-built server snapshot to JSON, the first into a string kept
// across iterations, the second into a new string per iteration. The replaced operator new
// functions add to this counter, and each benchmark reads it before and after its loop, so the
// snapshot has to be built before the first reading. The counter is shared by the whole process,
// so allocations made elsewhere during a loop are counted too.
std::atomic<size_t> allocations{0};

// Relaxed order is enough because the counter guards no other data. A request for 0 bytes becomes
// 1, since malloc(0) may return null, which would be taken here for exhausted memory.
void* countedAlloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) {
  return countedAlloc(size);
}
void* operator new[](size_t size) {
  return countedAlloc(size);
}
// The memory came from malloc, so every form of delete has to hand it to free, which accepts null.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using namespace std::chrono_literals;
using namespace skerry;

model::serverData fullSnapshot() {
  // A fixed time, 2024-03-05T07:08:09.123456789Z, keeps the encoded bytes the same from run to
  // run.
  const auto t = std::chrono::system_clock::time_point{} + 1709622489s + 123456789ns;
  model::serverData d;
  d.Name = "orders-primary-eu-west-1";
  d.FetchedAt = t;
  d.NextAt = t + 30s;
  d.Version =
      "PostgreSQL 16.2 (Debian 16.2-1.pgdg120+2) on x86_64-pc-linux-gnu, compiled by gcc (Debian "
      "12.2.0-14) 12.2.0, 64-bit";
  d.VersionNum = 160002;
  d.StartedAt = "2024-02-27T03:12:44Z";
  d.ReloadedAt = "2024-03-01T09:00:02Z";
  d.XIDOldest = "2147484381";
  d.XIDNext = "2185624410";
  d.XIDRange = "38140029";
  d.XIDOldestDB = "orders";
  d.Backends = {9, 0, 143, -4, 3, 1, 17, 2, 1, 1, 0, 0, "2m 31.4s"};
  d.TPS = 1834;
  d.VacuumCount = 2;
  d.DeltaVacuumCount = 1;
  d.WALFileCount = 65;
  d.DeltaWALFileCount = 2;
  d.WALArchivingEnabled = true;
  d.ReadyWALFileCount = 1;
  d.DeltaReadyWALFileCount = -1;
  d.WSRS.emplace();
  for (int i = 0; i < 10; ++i) {
    model::wsrsInfo entry;
    const std::string n = std::to_string(i);
    // Entries 0 and 5 get only WS, 4 and 9 only RS, and the other six both, so the encoder meets
    // present and absent parts in one list.
    if (i % 5 != 4) {
      entry.WS = model::wsInfo{"streaming", "10.20.3." + n, "0.1s",    "0.2s",
                               "1.4s",      "1A/7F0031B8",  i % 3 == 2};
    }
    if (i % 5 != 0) {
      entry.RS = model::rsInfo{"replica_slot_" + n, i % 3 == 2, i % 5 != 4,
                               i % 5 == 4 ? "3h 12m 5s" : "", "reserved"};
    }
    d.WSRS->push_back(std::move(entry));
  }
  d.Primary = model::primaryInfo{"1A/7F0031B8"};
  d.Subscribers =
      std::vector<model::subscriberInfo>{{"orders_to_analytics", "1A/7E00A2C0", 0, 0, 0}};
  d.WALFileSize = 1090519040;
  d.DeltaWALFileSize = 33554432;
  d.WALArchivedCount = 48213;
  d.DeltaWALArchivedCount = 4;
  d.WALFailedCount = 2;
  d.WALLastArchived = "2024-03-05T07:07:51Z";
  d.WALLastFailed = "2024-02-28T11:30:09Z";
  d.WALArchivalRate = 0.8;
  d.BGWDiskWrite = 2473984.5;
  d.CPSTimed = 0.2;
  d.CPSRequested = 0;
  d.CPDiskTime = 1543.25;
  d.CPDiskWrite = 87654321.6;
  d.Progress.emplace();
  const char* commands[] = {"VACUUM", "CREATE INDEX CONCURRENTLY", "ANALYZE", "CLUSTER",
                            "BASE_BACKUP"};
  for (int i = 0; i < 5; ++i) {
    // Starts lie 1, 4, 7, 10 and 13 minutes before t, shifted by up to 31676 microseconds so that
    // their fractions differ. The line breaks in the last text have to be escaped in JSON.
    d.Progress->push_back(
        {t - std::chrono::minutes(3 * i + 1) + std::chrono::microseconds(i * 7919), "app_owner",
         "orders", commands[i], "scanning heap", "public.order_lines_2024_q1",
         i == 1 ? "Lock: relation" : "",
         "heap blocks: 120448/655360 scanned (18.4%), 9152/655360 vacuumed "
         "(1.4%)\nindex vacuums: 2\ndead tuples: 1.2 M of 4.5 M"});
  }
  d.TxnCount = 93218844213;
  return d;
}

void encodeIntoReusedBuffer(benchmark::State& state) {
  const auto snapshot = fullSnapshot();
  std::string buf;
  {
    // One encoding ahead of the loop grows buf to its full size. Clearing it later keeps that
    // capacity, so the growth stays out of the count.
    json::Writer w(buf);
    model::writeJson(w, snapshot);
  }
  const size_t before = allocations.load();
  for (auto _ : state) {
    buf.clear();
    json::Writer w(buf);
    model::writeJson(w, snapshot);
    benchmark::DoNotOptimize(buf.data());
  }
  // kAvgIterations divides by the iterations: 3000 allocations over 1000 of them are reported as
  // 3.
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                   benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(buf.size());
}
BENCHMARK(encodeIntoReusedBuffer);

// The same with a new string each time, as toJson does.
void encodeIntoFreshString(benchmark::State& state) {
  const auto snapshot = fullSnapshot();
  const size_t before = allocations.load();
  for (auto _ : state) {
    // The string is built and destroyed within the iteration, so its growth and its release are
    // part of the measured time.
    auto json = model::toJson(snapshot);
    benchmark::DoNotOptimize(json->data());
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(encodeIntoFreshString);

}  // namespace

BENCHMARK_MAIN();
