// One collector against one server: CPU time, wall time and resident memory of the collection
// cycle, measured by the process itself.
//
//   bench_cycle CONNSTR [CYCLES] [WARMUP] [THREADS]
//
// CONNSTR may also come from SKERRY_BENCH_CONNSTR. SKERRY_BENCH_PAUSE_MS puts a pause between
// cycles, as the daemon sleeps between refreshes, which leaves the caches cold for the next cycle.
// SKERRY_BENCH_QUERY_MODE is the server's QueryMode. Each cycle is the worker's whole cycle
// (check and ping, sections, growth rates, storing the snapshot). The cycles run in one coroutine
// on the collector's strand, on one loop thread as in the daemon (or THREADS), so that each
// measured interval holds the cycle's own work and nothing of the harness. A plain main() rather
// than Google Benchmark: the figures are distributions over the cycles of a live server, which its
// repetitions do not give.

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "collector/collector.hpp"
#include "log/handler.hpp"
#include "log/log.hpp"
#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "pg/blocking.hpp"
#include "shell/config.hpp"

namespace skerry {
namespace {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

constexpr std::string_view serverName = "bench";

nanoseconds clockTime(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

nanoseconds processCpu() {
  return clockTime(CLOCK_PROCESS_CPUTIME_ID);
}

nanoseconds threadCpu(pthread_t thread) {
  clockid_t clock{};
  if (::pthread_getcpuclockid(thread, &clock) != 0) return {};
  return clockTime(clock);
}

nanoseconds timevalNs(const timeval& tv) {
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// A field of /proc/self/status in kB, such as VmRSS or VmHWM.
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

// Counts the failed sections (each logs one "failed to get ..." warning)
// and writes the first few to standard error like the daemon's plain
// handler. Cycles back to back fall within one second, whose points the
// time-series store refuses as out of sequence: those warnings are no
// failure here and are not shown.
class CountingHandler : public log::logHandler {
 public:
  CountingHandler() : logHandler(2, log::HandlerOptions{log::Level::info, true}) {}
  long failures() const { return failures_.load(); }

 protected:
  void format(std::string& line, const log::Record& record) const override {
    constexpr long shown = 10;
    if (record.level < log::Level::warn) return;
    if (!record.message.starts_with("failed to get") || ++failures_ > shown) return;
    logHandler::format(line, record);
  }

 private:
  mutable std::atomic<long> failures_{0};
};

struct Sample {
  nanoseconds cpu;
  nanoseconds wall;
};

struct Run {
  std::vector<Sample> samples;
  rusage before{};
  rusage after{};
  nanoseconds probe{};  // what one measurement of a cycle costs by itself
};

// The whole cycle as the daemon's worker runs it: the connection's check
// and ping, the sections and changes, the growth rates, storing the
// snapshot (nothing subscribes to its announcement here).
asio::awaitable<void> cycle(collector::collector& c, model::SnapshotTable&) {
  co_await c.collect();
}

asio::awaitable<Run> runCycles(collector::collector& c, model::SnapshotTable& table, int warmup,
                               int cycles, std::chrono::milliseconds pause) {
  for (int i = 0; i < warmup; ++i) co_await cycle(c, table);

  Run run;
  run.samples.reserve(static_cast<size_t>(cycles));
  constexpr int probes = 10000;
  const auto probeStart = processCpu();
  for (int i = 0; i < probes; ++i) {
    (void)processCpu();
    (void)std::chrono::steady_clock::now();
  }
  run.probe = (processCpu() - probeStart) / probes;

  ::getrusage(RUSAGE_SELF, &run.before);
  for (int i = 0; i < cycles; ++i) {
    const auto cpu0 = processCpu();
    const auto wall0 = std::chrono::steady_clock::now();
    co_await cycle(c, table);
    const auto cpu1 = processCpu();
    const auto wall1 = std::chrono::steady_clock::now();
    run.samples.push_back({cpu1 - cpu0, wall1 - wall0});
    if (pause.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  ::getrusage(RUSAGE_SELF, &run.after);
  co_return run;
}

double us(nanoseconds ns) {
  return static_cast<double>(ns.count()) / 1e3;
}

// Value at quantile q of sorted values (nearest rank).
nanoseconds quantile(const std::vector<nanoseconds>& sorted, double q) {
  const auto rank = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[rank];
}

void printDistribution(std::string_view name, std::vector<nanoseconds> values) {
  std::sort(values.begin(), values.end());
  nanoseconds sum{};
  for (const auto v : values) sum += v;
  fmt::print("{}_us median={:.1f} p10={:.1f} p90={:.1f} p99={:.1f} max={:.1f} mean={:.1f}\n", name,
             us(quantile(values, 0.5)), us(quantile(values, 0.1)), us(quantile(values, 0.9)),
             us(quantile(values, 0.99)), us(values.back()),
             us(sum / static_cast<long>(values.size())));
}

template <class T>
T await(const collector::collector& c, asio::awaitable<T> op) {
  return asio::co_spawn(c.strand(), std::move(op), asio::use_future).get();
}

int usage() {
  std::fputs(
      "usage: bench_cycle CONNSTR [CYCLES] [WARMUP] [THREADS]\n"
      "  SKERRY_BENCH_QUERY_MODE=simple|prepared, SKERRY_BENCH_PAUSE_MS=N\n",
      stderr);
  return 2;
}

int realmain(int argc, char** argv) {
  std::string connstr;
  if (argc > 1) {
    connstr = argv[1];
  } else if (const char* env = std::getenv("SKERRY_BENCH_CONNSTR")) {
    connstr = env;
  }
  if (connstr.empty() || argc > 5) return usage();
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int warmup = argc > 3 ? std::atoi(argv[3]) : 50;
  // One loop thread, as each collector of the daemon has, unless told
  // otherwise.
  const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  if (cycles < 1 || warmup < 0 || threads < 1) return usage();
  const char* pauseEnv = std::getenv("SKERRY_BENCH_PAUSE_MS");
  const std::chrono::milliseconds pause(pauseEnv ? std::atoi(pauseEnv) : 0);

  auto counting = std::make_unique<CountingHandler>();
  const CountingHandler& handler = *counting;
  log::detail::install(std::move(counting));

  shell::configType config;
  shell::configServer server;
  server.Name = serverName;
  server.ConnStr = connstr;
  if (const char* mode = std::getenv("SKERRY_BENCH_QUERY_MODE")) server.QueryMode = mode;
  config.Server.push_back(server);
  if (auto valid = config.IsValid(); !valid) {
    fmt::print(stderr, "bench_cycle: {}\n", valid.error().message);
    return 2;
  }

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  io::Loops loops(ioc);
  pg::BlockingPools blocking;
  model::SnapshotTable table;
  collector::Runtime rt{loops, blocking, table};
  auto made = collector::collector::makeCollector(config, 0, rt);
  if (!made) {
    fmt::print(stderr, "bench_cycle: {}\n", made.error().message);
    return 1;
  }
  auto& c = **made;

  std::vector<std::jthread> loop;
  for (int i = 0; i < threads; ++i) loop.emplace_back([&ioc] { ioc.run(); });

  if (auto st = await(c, c.connect()); !st) {
    fmt::print(stderr, "bench_cycle: connect: {}\n", st.error().message);
    work.reset();
    ioc.stop();
    return 1;
  }

  // This thread only waits on the future; its CPU time and that of the loop
  // threads are taken apart to show where the process's time went.
  std::vector<nanoseconds> loopBefore;
  for (auto& t : loop) loopBefore.push_back(threadCpu(t.native_handle()));
  const auto mainBefore = clockTime(CLOCK_THREAD_CPUTIME_ID);
  const auto processBefore = processCpu();
  const auto failuresBefore = handler.failures();

  const Run run = await(c, runCycles(c, table, warmup, cycles, pause));

  const auto processSpent = processCpu() - processBefore;
  const auto mainSpent = clockTime(CLOCK_THREAD_CPUTIME_ID) - mainBefore;
  nanoseconds loopSpent{};
  for (size_t i = 0; i < loop.size(); ++i) {
    loopSpent += threadCpu(loop[i].native_handle()) - loopBefore[i];
  }
  const long failures = handler.failures() - failuresBefore;
  const long rssKb = statusKb("VmRSS");
  const long hwmKb = statusKb("VmHWM");

  await(c, c.stop());
  work.reset();
  loop.clear();

  std::vector<nanoseconds> cpu;
  std::vector<nanoseconds> wall;
  for (const auto& s : run.samples) {
    cpu.push_back(s.cpu);
    wall.push_back(s.wall);
  }
  timespec res{};
  ::clock_getres(CLOCK_PROCESS_CPUTIME_ID, &res);
  const auto user = timevalNs(run.after.ru_utime) - timevalNs(run.before.ru_utime);
  const auto sys = timevalNs(run.after.ru_stime) - timevalNs(run.before.ru_stime);

  fmt::print(
      "cycles={} warmup={} loop_threads={} pause_ms={} query_mode={} cpu_clock_resolution_ns={}\n",
      cycles, warmup, threads, pause.count(),
      server.QueryMode.empty() ? shell::querySimple : server.QueryMode, res.tv_nsec);
  printDistribution("cpu_per_cycle", cpu);
  printDistribution("wall_per_cycle", wall);
  fmt::print("rusage_per_cycle_us user={:.1f} sys={:.1f} total={:.1f}\n", us(user / cycles),
             us(sys / cycles), us((user + sys) / cycles));
  // Each wait for the server is a sleep and a wake-up; on a virtual machine
  // these switches are much of the kernel's share.
  fmt::print("context_switches_per_cycle voluntary={:.1f} involuntary={:.1f}\n",
             static_cast<double>(run.after.ru_nvcsw - run.before.ru_nvcsw) / cycles,
             static_cast<double>(run.after.ru_nivcsw - run.before.ru_nivcsw) / cycles);
  fmt::print("rss_kb={} hwm_kb={}\n", rssKb, hwmKb);
  fmt::print(
      "harness: probe_per_cycle_ns={} waiting_main_thread_us={:.1f} loop_threads_us={:.1f} "
      "other_threads_us={:.1f} (whole run incl. warm-up)\n",
      run.probe.count(), us(mainSpent), us(loopSpent), us(processSpent - mainSpent - loopSpent));
  fmt::print("failed_sections={}\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace skerry

int main(int argc, char** argv) {
  return skerry::realmain(argc, argv);
}
