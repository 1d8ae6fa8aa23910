#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "log/handler.hpp"
#include "log/log.hpp"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Every heap allocation of the process is counted. Not inlined, so that the
// compiler does not pair malloc and free across a new and a delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace skerry {
namespace {

using namespace std::chrono_literals;

int devNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

template <class H, class... Args>
void install(log::Level threshold, Args... args) {
  log::detail::install(
      std::make_unique<H>(devNull(), log::HandlerOptions{threshold, true}, args...));
}

// The shape of a typical record: a name, a duration and an error.
void logTypical() {
  static const std::string server = "db-primary-1";
  static const Error err("dial tcp 10.0.0.1:5432: connect: connection refused");
  log::warn("failed to connect", {"server", server}, {"refresh", 30s}, {"error", err});
}

// Runs the loop and reports heap allocations per record, after one record
// outside the loop has filled the buffer pool and the time-zone data.
template <class F>
void measure(benchmark::State& state, F record) {
  record();
  const long before = allocations.load();
  for (auto _ : state) record();
  state.counters["allocs_per_record"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void plainRecord(benchmark::State& state) {
  install<log::logHandler>(log::Level::info);
  measure(state, logTypical);
}
BENCHMARK(plainRecord);

void coloredRecord(benchmark::State& state) {
  install<log::coloredLogHandler>(log::Level::info, true);
  measure(state, logTypical);
}
BENCHMARK(coloredRecord);

void plainRecordTwoThreads(benchmark::State& state) {
  if (state.thread_index() == 0) install<log::logHandler>(log::Level::info);
  for (auto _ : state) logTypical();
}
BENCHMARK(plainRecordTwoThreads)->Threads(2)->UseRealTime();

// The formatting half of plainRecord, without the write.
struct formatOnlyHandler : log::logHandler {
  using logHandler::logHandler;
  void run(std::string& line, const log::Record& record) const { format(line, record); }
};

void formatOnly(benchmark::State& state) {
  const formatOnlyHandler handler(devNull(), {});
  const std::string server = "db-primary-1";
  const Error err("dial tcp 10.0.0.1:5432: connect: connection refused");
  const log::Attr attrs[] = {{"server", server}, {"refresh", 30s}, {"error", err}};
  std::string line;
  line.reserve(1024);
  measure(state, [&] {
    line.clear();
    const log::Record record{std::chrono::system_clock::now(),
                             log::Level::warn,
                             "failed to connect",
                             __FILE__,
                             __LINE__,
                             attrs};
    handler.run(line, record);
    benchmark::DoNotOptimize(line.data());
  });
}
BENCHMARK(formatOnly);

// The floor under every written record: the one write(2) of a line as long.
void writeOnly(benchmark::State& state) {
  const std::string line(140, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(::write(devNull(), line.data(), line.size()));
}
BENCHMARK(writeOnly);

void debugBelowThreshold(benchmark::State& state) {
  install<log::logHandler>(log::Level::info);
  static const std::string server = "db-primary-1";
  measure(state, [] { log::debug("collecting", {"server", server}, {"section", "wal"}); });
}
BENCHMARK(debugBelowThreshold);

}  // namespace
}  // namespace skerry

BENCHMARK_MAIN();
