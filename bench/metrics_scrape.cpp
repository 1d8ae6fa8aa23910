// The metrics endpoint under one scrape of many servers: CPU per scrape,
// allocations per series once warm, and gzip replies per second on one
// core, both in-process and over loopback HTTP with one server thread; one
// server's target scraped for each server in turn.
//
//   bench_metrics_scrape [SERVERS] [SECONDS]
//
// Defaults: 500 servers, 3 seconds per measurement. A plain main(), not
// Google Benchmark: allocations are counted by replacing operator new.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "shell/config.hpp"
#include "web/http/compress.hpp"
#include "web/http/fast_compress.hpp"
#include "web/metrics/metrics.hpp"
#include "web/server/server.hpp"

namespace {
// Counts for the whole process, all threads together. Readers load it before and after a step and
// use the difference, so allocations made earlier do not matter.
std::atomic<uint64_t> allocations{0};
}

// Not inlined, so that the compiler does not pair malloc with delete.
[[gnu::noinline]] void* operator new(size_t size) {
  // Relaxed order is enough: the number itself is wanted, and no other data is published through
  // it.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, while operator new has
  // to give a non-null pointer even for size zero. One byte is asked for instead.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t size) {
  // Going through the scalar form counts an array allocation once and keeps a single place that
  // calls malloc.
  return operator new(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
// The sized forms are replaced too, since memory taken with malloc above must go back through free
// whichever delete the compiler picks. free needs no size.
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using namespace std::chrono_literals;
using namespace skerry;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// Reads the calling thread's CPU time by default. Given another thread's clock id, it reads that
// thread's time from here, as overHttp does for its server thread. 2 s and 500,000,000 ns give
// 2.5.
double threadCpuSeconds(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// About as many numeric and boolean settings as a PostgreSQL 16 server has,
// with names, units and descriptions of the usual lengths. A collector reads
// them once per connection and shares the list between its snapshots.
std::shared_ptr<const std::vector<model::settingValue>> settingsOfAServer() {
  // main calls this once per server, so each server has a list of its own, as separate collectors
  // would.
  auto list = std::make_shared<std::vector<model::settingValue>>();
  const char* suffixes[] = {"", "_bytes", "_seconds", ""};
  for (int i = 0; i < 250; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "pg_settings_server_parameter_%03d%s", i, suffixes[i % 4]);
    // i = 5 gives "pg_settings_server_parameter_005_bytes" with the value 5120. Each fourth entry,
    // from i = 3 on, has no suffix and takes a 0-or-1 value like a boolean setting. The entry
    // keeps the address that internSettingText returns.
    list->push_back({&model::internSettingText(
                         name, "Sets one of the server's parameters for the benchmark's fixture."),
                     i % 4 == 3 ? static_cast<double>(i % 2) : 1024.0 * i});
  }
  return list;
}

// A busy primary: two standbys on slots, a logical subscription, a vacuum
// in progress, five databases, its settings.
std::shared_ptr<model::serverData> primary(
    const std::string& name,
    const std::shared_ptr<const std::vector<model::settingValue>>& settings) {
  // One time serves both the fetch time and the vacuum's start, which makes the vacuum exactly
  // three minutes old in the snapshot.
  const auto t = std::chrono::system_clock::now();
  auto d = std::make_shared<model::serverData>();
  d->Name = name;
  d->FetchedAt = t;
  d->RefreshDuration = 12ms;
  d->VersionNum = 160002;
  d->StartedAt = "2024-02-27T03:12:44Z";
  d->ReloadedAt = "2024-03-01T09:00:02Z";
  d->XIDRange = "38140029";
  d->XIDOldestDB = "orders";
  d->Backends = {9, 0, 143, -4, 3, 1, 17, 2, 1, 1, 0, 0, "2m 31.4s"};
  d->TxnCount = 918273645;
  d->VacuumCount = 1;
  d->WALFileCount = 65;
  d->WALFileSize = 1090519040;
  d->WALArchivingEnabled = true;
  d->WALArchivedCount = 48213;
  d->WALFailedCount = 2;
  d->WALLastArchived = "2024-03-05T07:07:51Z";
  d->Primary = model::primaryInfo{"1A/7F0031B8"};
  d->WSRS.emplace();
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    model::wsInfo ws{"streaming", "10.20.3." + n, "0.1s", "0.2s", "1.4s", "1A/7F0031B8", false};
    ws.ApplicationName = "standby_" + n;
    ws.ClientAddr = "10.20.3." + n;
    ws.CurrentWALBytes = 112742756792;
    // The standbys differ in their lag: 4096 bytes for standby_0 and 8192 for standby_1.
    ws.ReplayLagBytes = 4096 * (i + 1);
    model::rsInfo rs{"replica_slot_" + n, false, true, "", "reserved"};
    rs.RetainedBytes = 16777216;
    d->WSRS->push_back({ws, rs});
  }
  d->Subscribers = std::vector<model::subscriberInfo>{{"orders_sub", "1A/7F0031B8", 0, 1, 0}};
  d->Progress = std::vector<model::progressInfo>{
      {t - 3min, "app_owner", "orders", "VACUUM", "scanning heap", "public.order_lines", "", ""}};
  // Present but empty, which is a different state from an optional left unset.
  d->IdlingInTxBEs.emplace();
  d->BlockedBEs.emplace();
  d->Counters = model::addlData{123456789, 4000, 12, 987654.5, 987654321};
  d->WALArchivalRate = 4.2;
  d->BGWDiskWrite = 1048576;
  d->CPSTimed = 0.2;
  d->CPSRequested = 0;
  d->CPDiskTime = 1200;
  d->CPDiskWrite = 8388608;
  // Refers into the optional filled a few lines above, so that assignment has to come first and
  // Counters must not be replaced while c is in use.
  auto& c = *d->Counters;
  c.checkpointsTimed = 4123;
  c.checkpointsReq = 17;
  c.checkpointWriteTime = 81234567.5;
  c.checkpointSyncTime = 12345.25;
  c.buffersCheckpoint = 9876543;
  c.buffersClean = 123456;
  c.maxwrittenClean = 321;
  c.buffersBackend = 456789;
  c.buffersBackendFsync = 0;
  c.buffersAlloc = 87654321;
  c.bgwriterStatsReset = 1709251202.5;
  c.checkpointerStatsReset = 1709251202.5;
  d->VersionText =
      "PostgreSQL 16.2 (Debian 16.2-1.pgdg120+2) on x86_64-pc-linux-gnu, compiled by gcc "
      "(Debian 12.2.0-14) 12.2.0, 64-bit";
  d->ConfLoadTime = 1709283602.25;
  d->Settings = settings;
  d->XIDRangeCount = 38140029;
  d->WALLastArchivedSeconds = 1709622471;

  // The shared row and five databases, each with backends in most states
  // and locks in most modes.
  model::databasesInfo info;
  info.backendsRead = true;
  info.locksRead = true;
  // The two arrays run in step. Index 0 is the shared row, with oid 0 and no name.
  const char* names[] = {"", "template1", "template0", "postgres", "orders", "analytics"};
  const int64_t oids[] = {0, 1, 4, 5, 16384, 16390};
  for (size_t i = 0; i < std::size(names); ++i) {
    model::databaseStats db;
    db.oid = oids[i];
    db.datid = std::to_string(db.oid);
    db.datname = names[i];
    // Runs from 1 to 6 and scales the figures so that the rows differ. For "orders", i = 4 and k =
    // 5: xactCommit is 918273645 / 5 = 183654729 and deadlocks is 4.
    const auto k = static_cast<int64_t>(i + 1);
    db.numBackends = 3 * k;
    db.xactCommit = 918273645 / k;
    db.xactRollback = 12345 * k;
    db.blksRead = 8765432 * k;
    db.blksHit = 987654321 * k;
    db.tupReturned = 123456789012 / k;
    db.tupFetched = 12345678901 / k;
    db.tupInserted = 98765432 * k;
    db.tupUpdated = 8765432 * k;
    db.tupDeleted = 765432 * k;
    db.tempFiles = 12 * k;
    db.tempBytes = 123456789 * k;
    db.deadlocks = k - 1;
    db.blkReadTime = 1234.5 * static_cast<double>(k);
    db.blkWriteTime = 234.25 * static_cast<double>(k);
    db.statsReset = 1709251202.5;
    db.checksumFailures = 0;
    db.sessions = 123456 * k;
    db.sessionsAbandoned = 12 * k;
    db.sessionsFatal = k;
    db.sessionsKilled = 0;
    db.sessionTime = 987654321.5 * static_cast<double>(k);
    db.activeTime = 87654321.25 * static_cast<double>(k);
    db.idleInTransactionTime = 7654321.125 * static_cast<double>(k);
    // The shared row stops here: conflicts, ages, backends, locks and size are filled in for real
    // databases and keep their defaults in that row.
    if (db.isDatabase()) {
      db.recovery = model::recoveryConflicts{0, 0, 0, 0, 0, 0};
      // Oid 4 is template0 in this fixture. Its two ages keep their defaults, so the rows are not
      // all filled alike.
      if (db.oid != 4) {
        db.frozenXidAge = 38140029 - k * 1000;
        db.minMxidAge = 12345 * k;
      }
      // Steps by two, leaving every other state at its default. With k = 5 and s = 2 the state has
      // 7 backends and a longest transaction of 3.0.
      for (size_t s = 0; s < db.backends.size(); s += 2) {
        db.backends[s] = k + static_cast<int64_t>(s);
        db.longestTransaction[s] = 1.5 * static_cast<double>(s);
      }
      for (size_t m = 0; m < db.locks.size(); m += 2) db.locks[m] = 2 * k;
      db.sizeBytes = 8123456 * k * k;
    }
    info.list.push_back(std::move(db));
  }
  d->Databases = std::move(info);
  d->DatabaseTotals = model::databaseTotals{};
  return d;
}

// Counts the lines that do not begin with '#', which leaves out HELP, TYPE and EOF lines. "# TYPE
// a gauge\na 1\nb 2\n" gives 2. The newline at the end adds no extra line, because the loop stops
// once the position reaches the size; a last line without a newline is counted before the break,
// and an empty reply gives 0.
size_t seriesCount(const std::string& reply) {
  size_t n = 0;
  size_t at = 0;
  while (at < reply.size()) {
    if (reply[at] != '#') ++n;
    at = reply.find('\n', at);
    if (at == std::string::npos) break;
    ++at;
  }
  return n;
}

web::Request request(const web::RequestMessage& msg) {
  return *web::makeRequest(msg, "127.0.0.1:1");
}

// CPU seconds per call of `f`, repeated for about `seconds`.
template <class F>
double cpuPerCall(double seconds, F f) {
  for (int i = 0; i < 5; ++i) f();  // warm-up
  // Taken after the warm-up calls, whose first-time costs would otherwise raise the average.
  const double start = threadCpuSeconds();
  uint64_t calls = 0;
  // The time is checked between calls, so the last call may run past the limit. The division below
  // therefore uses the time really spent: calls of 0.4 s under a limit of 3 s end after 8 calls,
  // and 3.2 / 8 gives 0.4 again.
  while (threadCpuSeconds() - start < seconds) {
    f();
    ++calls;
  }
  return (threadCpuSeconds() - start) / static_cast<double>(calls);
}

// Replies per second of one server thread over loopback, gzip asked for.
void overHttp(const std::shared_ptr<const web::Router>& router, double seconds, size_t servers) {
  asio::io_context ioc;
  // Keeps run() from returning while the context has nothing to do, which may be the case before
  // Start is spawned.
  auto guard = asio::make_work_guard(ioc);
  web::webServer server(ioc, web::Cors("*"), router);
  // Must be running before the wait below: this thread blocks on the future, and the loop thread
  // is the one that carries Start out.
  std::thread loop([&] { ioc.run(); });
  // Port 0 lets the system choose a free port, which localEndpoint() then reports to the client.
  auto started = asio::co_spawn(ioc, server.Start("127.0.0.1:0"), asio::use_future).get();
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().message.c_str());
    // Returning instead would destroy a joinable std::thread, which calls std::terminate.
    // std::exit does not destroy the locals of this function.
    std::exit(1);
  }
  // The loop thread's own clock separates the server's CPU time from that of the client, which
  // runs on this thread.
  clockid_t serverClock{};
  pthread_getcpuclockid(loop.native_handle(), &serverClock);

  // This context is not run; the client's connect, write and read are blocking calls and need no
  // loop.
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect(server.localEndpoint());
  // Lives across the fetches because a read may take in bytes past the end of one message, and
  // these belong to the next message on the same connection.
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> req(http::verb::get, "/metrics", 11);
  req.set(http::field::host, "localhost");
  req.set(http::field::accept_encoding, "gzip");
  req.set(http::field::accept,
          "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5");
  size_t lastSize = 0;
  // Sends one request and waits for its whole reply over the connection kept open, so there is one
  // request in flight at a time. Beast does not decompress the body, which makes lastSize the gzip
  // size.
  const auto fetch = [&] {
    http::write(socket, req);
    // A parser handles one message, hence a fresh one for each reply.
    http::response_parser<http::string_body> parser;
    // 256 << 20 is 268,435,456 bytes. Beast's default limit for a response body is 8 MB, and a
    // reply beyond the limit fails the read.
    parser.body_limit(256 << 20);
    http::read(socket, buffer, parser);
    lastSize = parser.get().body().size();
  };
  for (int i = 0; i < 5; ++i) fetch();
  const double cpuStart = threadCpuSeconds(serverClock);
  const auto wallStart = std::chrono::steady_clock::now();
  uint64_t replies = 0;
  while (std::chrono::steady_clock::now() - wallStart < std::chrono::duration<double>(seconds)) {
    fetch();
    ++replies;
  }
  // Measured again rather than taken from `seconds`, as the last fetch may end after the limit.
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const double cpu = threadCpuSeconds(serverClock) - cpuStart;
  // 600 replies in 3 s of wall time and 1.5 s of server CPU print as 200 replies/s, 2.5 ms per
  // reply and 400 replies/s per core.
  std::printf(
      "http, gzip, OpenMetrics, one server thread: %.1f replies/s wall, %.2f ms server "
      "CPU per reply (%.0f replies/s per core), %zu bytes per reply (%.0f per server)\n",
      static_cast<double>(replies) / wall, cpu / static_cast<double>(replies) * 1e3,
      static_cast<double>(replies) / cpu, lastSize,
      static_cast<double>(lastSize) / static_cast<double>(servers));
  // The order matters from here on. The client closes first, Stop then runs while the loop is
  // still alive to complete it, and after that the guard is released and the loop stopped. The
  // join comes last, before the server and the context that the thread uses are destroyed.
  socket.close();
  asio::co_spawn(ioc, server.Stop(), asio::use_future).get();
  guard.reset();
  ioc.stop();
  loop.join();
}

}  // namespace

// Builds the servers once and measures them in turn: rendering alone, the handler with and without
// gzip, the two compressors, single-server targets, and last the server over HTTP. Nothing here
// changes the configuration or the table after the first loop, so the measurements share the same
// data.
int main(int argc, char** argv) {
  const size_t servers = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 3;

  shell::configType cfg;
  model::SnapshotTable table;
  for (size_t i = 0; i < servers; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "pg-%04zu", i);
    shell::configServer s;
    s.Name = name;
    s.ConnStr = "host=x";
    s.Tags = {"prod", i % 2 ? "eu" : "us"};
    cfg.Server.push_back(s);
    // The name is the same in the configuration and the table; the single-server targets further
    // down ask by it.
    table.set(name, primary(name, settingsOfAServer()));
  }
  web::MetricsRenderer renderer(cfg, table, "bench");

  for (auto format : {web::ExpositionFormat::text004, web::ExpositionFormat::openMetrics}) {
    const bool om = format == web::ExpositionFormat::openMetrics;
    std::string out;
    // This first render gives the series count and the size, and grows the buffer that the timed
    // renders reuse after clear().
    renderer.render(format, out);
    const size_t series = seriesCount(out);
    const size_t size = out.size();
    const double cpu = cpuPerCall(seconds, [&] {
      out.clear();
      renderer.render(format, out);
    });
    // Warm: the reply's buffer has its size, the per-thread lists theirs.
    out.clear();
    const uint64_t before = allocations.load();
    renderer.render(format, out);
    const uint64_t renderAllocs = allocations.load() - before;
    std::printf(
        "%s: %zu servers, %zu series (%.1f per server), %zu bytes (%.0f per server); "
        "render %.3f ms CPU per scrape; %llu allocations per warm render (%.4f per "
        "series)\n",
        om ? "OpenMetrics" : "text 0.0.4", servers, series,
        static_cast<double>(series) / static_cast<double>(servers), size,
        static_cast<double>(size) / static_cast<double>(servers), cpu * 1e3,
        static_cast<unsigned long long>(renderAllocs),
        static_cast<double>(renderAllocs) / static_cast<double>(series));
  }

  // The whole handler as the server runs it: negotiation, the reply with its
  // own body, and the compression middleware.
  web::RequestMessage msg(http::verb::get, "/metrics", 11);
  // OpenMetrics at 0.5 outranks the wildcard at 0.1.
  msg.set(http::field::accept, "application/openmetrics-text;version=1.0.0;q=0.5,*/*;q=0.1");
  const web::Request req = request(msg);
  size_t gzipSize = 0;
  uint64_t handlerAllocs = 0;
  const double handlePlain = cpuPerCall(seconds, [&] { (void)renderer.handle(req); });
  const double handleGzip = cpuPerCall(seconds, [&] {
    // Counted inside the call, around the handler and the compression. Each call overwrites the
    // figures, so the ones printed come from the last call, long after the warm-up.
    const uint64_t before = allocations.load();
    web::Response res = renderer.handle(req);
    (void)web::compressResponse(web::Encoding::gzip, http::verb::get, res);
    handlerAllocs = allocations.load() - before;
    gzipSize = res.body().size();
  });
  // The rate is the inverse of the CPU time: 0.004 s per scrape prints as 4.000 ms and 250
  // replies/s.
  std::printf(
      "handler: %.3f ms CPU per scrape uncompressed; with gzip %.3f ms (%.0f replies/s "
      "on one core), %zu bytes gzip (%.0f per server), %llu allocations per reply\n",
      handlePlain * 1e3, handleGzip * 1e3, 1 / handleGzip, gzipSize,
      static_cast<double>(gzipSize) / static_cast<double>(servers),
      static_cast<unsigned long long>(handlerAllocs));

  // The two compressors side by side on the same reply: zlib's default
  // level, which every other reply gets, and the one the scrape asks for.
  {
    // A copy, because the response is a temporary that ends with this statement, and both
    // compressors need the same bytes afterwards.
    const std::string body(renderer.handle(req).body().view());
    size_t zlibSize = 0;
    size_t fastSize = 0;
    // A compressor that returns no result shows up as 0 bytes in the printed line.
    const double zlib = cpuPerCall(seconds, [&] {
      zlibSize = web::compressBytes(web::Encoding::gzip, body).value_or("").size();
    });
    const double fast = cpuPerCall(seconds, [&] {
      fastSize = web::compressFast(web::Encoding::gzip, body).value_or("").size();
    });
    std::printf(
        "gzip of one %zu-byte reply: zlib default level %.3f ms CPU, %zu bytes; libdeflate "
        "%.3f ms CPU, %zu bytes\n",
        body.size(), zlib * 1e3, zlibSize, fast * 1e3, fastSize);
  }

  // One server's target, as each of the SERVERS targets is scraped in turn.
  {
    std::vector<std::string> targets;
    std::vector<web::RequestMessage> msgs;
    for (const auto& s : cfg.Server) {
      msgs.emplace_back(http::verb::get, "/metrics?server=" + s.Name, 11);
      msgs.back().set(http::field::accept,
                      "application/openmetrics-text;version=1.0.0;q=0.5,*/*;q=0.1");
    }
    // Requests are made ahead of the measurement, which keeps their parsing out of the CPU per
    // scrape.
    std::vector<web::Request> reqs;
    for (const auto& m : msgs) reqs.push_back(request(m));
    // Wraps by the modulo below: with 500 servers, the 501st call asks for the first one again.
    // The gzip measurement continues from where the plain one stopped.
    size_t next = 0;
    size_t bodySize = 0;
    const double plain = cpuPerCall(
        seconds, [&] { bodySize = renderer.handle(reqs[next++ % reqs.size()]).body().size(); });
    const double gzip = cpuPerCall(seconds, [&] {
      web::Response res = renderer.handle(reqs[next++ % reqs.size()]);
      (void)web::compressResponse(web::Encoding::gzip, http::verb::get, res);
    });
    std::string out;
    const auto name = cfg.Server.front().Name;
    // Renders once to count the series and size the buffer; the second render is the one whose
    // allocations are counted. Both use the first server, while bodySize is from the last target
    // of the plain run.
    renderer.renderServer(web::ExpositionFormat::openMetrics, name, out);
    const size_t series = seriesCount(out);
    out.clear();
    const uint64_t before = allocations.load();
    renderer.renderServer(web::ExpositionFormat::openMetrics, name, out);
    const uint64_t renderAllocs = allocations.load() - before;
    std::printf(
        "one server's target: %.4f ms CPU per scrape uncompressed, %.4f ms with gzip; %zu "
        "series, %zu bytes; %llu allocations per warm render\n",
        plain * 1e3, gzip * 1e3, series, bodySize, static_cast<unsigned long long>(renderAllocs));
  }

  auto router = std::make_shared<web::Router>();
  // The HTTP run is served by a route registered here from the same configuration and table, not
  // by the renderer above. If registration fails, the program ends with status 1.
  if (!web::registerMetricsRoute("", *router, cfg, table)) return 1;
  // Returns after the server thread has been joined, so cfg and table outlive their use by the
  // route.
  overHttp(router, seconds, servers);
  return 0;
}
