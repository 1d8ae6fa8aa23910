// The history store fed with a recorded server (tests/ts/fixtures/history_pgbench.csv: a
// PostgreSQL 17 cluster under a pgbench load that changes every minute, one row a second, made by
// bench/history_record.sh): the bytes a stored point takes and the memory of 300 servers over six
// hours at a 10 s refresh, the CPU time of the reads the routes make (one server's hour at a 1 s
// refresh; three series of 300 servers over an hour at 10 s), and what one cycle's append costs.
//
//   bench_history [--benchmark_filter=...]
//
// The recorded rows repeat as long as a history needs, the counters carried on from where the
// recording ended, and each server starts at another row, so that no two are alike.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "collector/history.hpp"
#include "model/server_data.hpp"
#include "shell/config.hpp"
#include "ts/history.hpp"
#include "ts/history_table.hpp"
#include "web/api/history_route.hpp"
#include "web/http/http_message.hpp"

namespace skerry {
namespace {

using namespace std::chrono_literals;
using ts::Clock;
using Row = std::vector<std::optional<double>>;

const std::int64_t start = 1'800'000'000;

// A field of /proc/self/status in kB.
long statusKb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// The recorded rows without their time column.
const std::vector<Row>& recorded() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    std::ifstream in(SKERRY_SOURCE_DIR "/tests/ts/fixtures/history_pgbench.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      Row row;
      std::stringstream fields(line);
      std::string field;
      std::getline(fields, field, ',');
      while (std::getline(fields, field, ',')) {
        row.push_back(field.empty() ? std::nullopt : std::optional<double>(std::stod(field)));
      }
      if (line.ends_with(',')) row.push_back(std::nullopt);
      row.resize(ts::historySeriesCount);
      out.push_back(std::move(row));
    }
    if (out.empty()) std::fprintf(stderr, "bench_history: no recorded rows\n");
    return out;
  }();
  return rows;
}

// Row i of an endless recording: round n of the rows, its counters raised by n times their
// growth over one round.
Row rowAt(std::size_t i) {
  const auto& rows = recorded();
  const std::size_t n = i / rows.size();
  Row row = rows[i % rows.size()];
  for (std::size_t s = 0; s < row.size(); ++s) {
    if (ts::historySeries[s].kind != ts::SeriesKind::counter || !row[s]) continue;
    const auto first = rows.front()[s];
    const auto last = rows.back()[s];
    if (first && last) *row[s] += static_cast<double>(n) * (*last - *first);
  }
  return row;
}

// A server's history of `cycles` cycles every `refresh` seconds, from row `offset` on.
std::shared_ptr<ts::History> feed(std::chrono::seconds range, std::int64_t refresh,
                                  std::size_t cycles, std::size_t offset) {
  auto h = std::make_shared<ts::History>(range, ts::historySeriesCount);
  for (std::size_t i = 0; i < cycles; ++i) {
    const auto t = start + static_cast<std::int64_t>(i) * refresh;
    h->Append(Clock::time_point(std::chrono::seconds(t)), rowAt(offset + i * refresh));
    if (t % 60 == 0) h->Expire(Clock::time_point(std::chrono::seconds(t)));
  }
  return h;
}

// 300 servers over six hours at a 10 s refresh: stream bytes per point and memory.
void BM_Fleet300Servers6h(benchmark::State& state) {
  for (auto _ : state) {
    const long rssBefore = statusKb("VmRSS");
    std::vector<std::shared_ptr<ts::History>> fleet;
    ts::History::Footprint total;
    for (std::size_t s = 0; s < 300; ++s) {
      fleet.push_back(feed(6h, 10, 6 * 360, s * 37));
      const auto f = fleet.back()->footprint();
      total.points += f.points;
      total.streamBytes += f.streamBytes;
      total.heapBytes += f.heapBytes;
    }
    const long rssAfter = statusKb("VmRSS");
    state.counters["points"] = static_cast<double>(total.points);
    state.counters["stream_bytes_per_point"] =
        static_cast<double>(total.streamBytes) / static_cast<double>(total.points);
    state.counters["held_bytes_per_point"] =
        static_cast<double>(total.heapBytes) / static_cast<double>(total.points);
    state.counters["held_MB"] = static_cast<double>(total.heapBytes) / 1e6;
    state.counters["rss_growth_MB"] = static_cast<double>(rssAfter - rssBefore) / 1024;
  }
}
BENCHMARK(BM_Fleet300Servers6h)->Iterations(1)->Unit(benchmark::kMillisecond);

// One server's hour at 1 s, every series: the store's read alone.
void BM_ReadOneServerHour1s(benchmark::State& state) {
  const auto h = feed(1h, 1, 3600, 0);
  const std::uint32_t first = static_cast<std::uint32_t>(start);
  std::vector<double> values(ts::historySeriesCount * 3600);
  std::vector<ts::HistoryColumn> columns;
  for (std::size_t s = 0; s < ts::historySeriesCount; ++s) {
    columns.push_back(
        {s, ts::historySeries[s].kind, std::span<double>(values).subspan(s * 3600, 3600)});
  }
  for (auto _ : state) {
    h->Read({first, 1, 3600}, columns);
    benchmark::DoNotOptimize(values.data());
  }
  state.counters["points"] = static_cast<double>(h->footprint().points);
}
BENCHMARK(BM_ReadOneServerHour1s)->Unit(benchmark::kMicrosecond);

// Three series of 300 servers over an hour at 10 s: the store's reads alone.
void BM_ReadFleetThreeSeriesHour10s(benchmark::State& state) {
  std::vector<std::shared_ptr<ts::History>> fleet;
  for (std::size_t s = 0; s < 300; ++s) fleet.push_back(feed(1h, 10, 360, s * 37));
  const std::size_t series[] = {*ts::historySeriesIndex("transactions"),
                                *ts::historySeriesIndex("backends_active"),
                                *ts::historySeriesIndex("replication_lag")};
  std::vector<double> values(3 * 360);
  std::vector<ts::HistoryColumn> columns;
  for (std::size_t i = 0; i < 3; ++i) {
    columns.push_back({series[i], ts::historySeries[series[i]].kind,
                       std::span<double>(values).subspan(i * 360, 360)});
  }
  const std::uint32_t first = static_cast<std::uint32_t>(start);
  for (auto _ : state) {
    for (const auto& h : fleet) {
      h->Read({first, 10, 360}, columns);
      benchmark::DoNotOptimize(values.data());
    }
  }
}
BENCHMARK(BM_ReadFleetThreeSeriesHour10s)->Unit(benchmark::kMicrosecond);

web::Response request(const std::string& target, const auto& handle) {
  web::RequestMessage msg(web::http::verb::get, target, 11);
  auto req = web::makeRequest(msg, "127.0.0.1:4000");
  return handle(*req);
}

// The same as the route answers it: the read and the JSON text (not compressed).
void BM_RouteOneServerHour1s(benchmark::State& state) {
  ts::HistoryTable table;
  ts::HistoryTable::Registration r(table, "one", {feed(1h, 1, 3600, 0), 1s});
  const auto now = Clock::time_point(std::chrono::seconds(start + 3599));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = request("/api/v1/history/one", [&](web::Request& req) {
      req.values = {{"name", "one"}};
      return web::handleServerHistory(req, table, now);
    });
    bytes = res.body().view().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RouteOneServerHour1s)->Unit(benchmark::kMicrosecond);

// Three series of 300 servers over an hour at 10 s, as the fleet route answers.
void BM_RouteFleetThreeSeriesHour10s(benchmark::State& state) {
  ts::HistoryTable table;
  std::vector<ts::HistoryTable::Registration> registrations;
  for (std::size_t s = 0; s < 300; ++s) {
    registrations.emplace_back(table, fmt::format("pg{:03}", s),
                               ts::HistoryTable::Entry{feed(1h, 10, 360, s * 37), 10s});
  }
  const web::ServerTagMap tags;
  const auto now = Clock::time_point(std::chrono::seconds(start + 3599));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res =
        request("/api/v1/history?series=transactions,backends_active,replication_lag",
                [&](web::Request& req) { return web::handleFleetHistory(req, table, tags, now); });
    bytes = res.body().view().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RouteFleetThreeSeriesHour10s)->Unit(benchmark::kMillisecond);

// What a cycle adds: its row taken from the snapshot and appended, into a history already an
// hour long at 1 s.
void BM_AppendCycle(benchmark::State& state) {
  auto h = feed(1h, 1, 3600, 0);
  model::serverData d;
  d.TxnCount = 1000;
  d.CurrentWALBytes = 1 << 30;
  d.Counters.emplace();
  d.DatabaseTotals.emplace();
  std::int64_t t = start + 3600;
  for (auto _ : state) {
    d.TxnCount += 37;
    d.CurrentWALBytes = *d.CurrentWALBytes + 8192;
    d.DatabaseTotals->tupFetched += 400;
    const auto row = collector::historyRow(d);
    h->Append(Clock::time_point(std::chrono::seconds(t++)), row);
  }
}
BENCHMARK(BM_AppendCycle)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace skerry

BENCHMARK_MAIN();
