// Many open event streams against bench_web_serve (bench/web_load.sh): the
// server's resident memory per stream, and how long a published event takes
// to reach its clients, above all the last one.
//
//   bench_sse_streams PORT STREAMS EVENTS SERVER_PID [SLOW_READERS]
//
// Opens STREAMS connections to /api/v1/events, waits until every one has its
// retry field, reads the server's VmRSS before and after, then takes EVENTS
// events published after that moment. Each event carries its publication
// time (CLOCK_MONOTONIC), so latency is arrival minus that time; for every
// event the last of the STREAMS arrivals counts as its delivery to all.
// SLOW_READERS (default 0) more clients read the same stream through a
// 4 KB receive buffer, 64 bytes every 4 s, and reconnect when the server ends
// their stream, as a browser does: they must not slow the others down.
// A plain main(), not Google Benchmark: the server is another process.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int64_t monotonicNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct Stats {
  int ready = 0;
  int64_t since = 0;                                  // events published before this are ignored
  std::map<int64_t, std::pair<int, int64_t>> events;  // t -> arrivals, latest latency
  std::vector<int64_t> all;                           // every delivery's latency
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(asio::io_context& ioc, Stats& stats) : socket_(ioc), stats_(stats) {}

  void start(const tcp::endpoint& at) {
    auto self = shared_from_this();
    socket_.async_connect(at, [self](boost::system::error_code ec) {
      if (ec) return std::fprintf(stderr, "connect: %s\n", ec.message().c_str()), void();
      static const std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: bench\r\n\r\n";
      asio::async_write(self->socket_, asio::buffer(req),
                        [self](boost::system::error_code, size_t) { self->read(); });
    });
  }

 private:
  void read() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buf_), [self](boost::system::error_code ec, size_t n) {
      if (ec) return;
      self->take(std::string_view(self->buf_, n));
      self->read();
    });
  }

  void take(std::string_view bytes) {
    const int64_t now = monotonicNs();
    pending_.append(bytes);
    if (!ready_ && pending_.find("retry: 3000") != std::string::npos) {
      ready_ = true;
      ++stats_.ready;
    }
    for (size_t at; (at = pending_.find("\"t\":")) != std::string::npos;) {
      const int64_t t = std::stoll(pending_.substr(at + 4));
      pending_.erase(0, at + 4);
      if (stats_.since == 0 || t < stats_.since) continue;
      auto& [arrivals, latest] = stats_.events[t];
      ++arrivals;
      latest = std::max(latest, now - t);
      stats_.all.push_back(now - t);
    }
    if (pending_.size() > 64) pending_.erase(0, pending_.size() - 64);
  }

  tcp::socket socket_;
  Stats& stats_;
  char buf_[2048];
  std::string pending_;
  bool ready_ = false;
};

// A client that keeps its stream open and reads almost nothing: under the
// write time-out, so only the server's bound on what waits for it ends it.
class SlowReader : public std::enable_shared_from_this<SlowReader> {
 public:
  SlowReader(asio::io_context& ioc, tcp::endpoint at) : ioc_(ioc), at_(at), timer_(ioc) {}

  void start() {
    auto self = shared_from_this();
    socket_ = std::make_unique<tcp::socket>(ioc_);
    socket_->open(tcp::v4());
    socket_->set_option(asio::socket_base::receive_buffer_size(4096));
    socket_->async_connect(at_, [self](boost::system::error_code ec) {
      if (ec) return self->again();
      ++self->connects_;
      static const std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: bench\r\n\r\n";
      asio::async_write(*self->socket_, asio::buffer(req),
                        [self](boost::system::error_code, size_t) { self->trickle(); });
    });
  }

  int connects() const { return connects_; }

 private:
  void trickle() {
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::seconds(4));
    timer_.async_wait([self](boost::system::error_code) {
      self->socket_->async_read_some(asio::buffer(self->buf_),
                                     [self](boost::system::error_code ec, size_t) {
                                       if (ec) return self->again();
                                       self->trickle();
                                     });
    });
  }

  // The stream ended: back after the retry time the server gave.
  void again() {
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::seconds(3));
    timer_.async_wait([self](boost::system::error_code) { self->start(); });
  }

  asio::io_context& ioc_;
  tcp::endpoint at_;
  asio::steady_timer timer_;
  std::unique_ptr<tcp::socket> socket_;
  char buf_[64];
  int connects_ = 0;
};

double percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT STREAMS EVENTS SERVER_PID [SLOW_READERS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const int streams = std::stoi(argv[2]);
  const int events = std::stoi(argv[3]);
  const int pid = std::stoi(argv[4]);
  const int slowReaders = argc > 5 ? std::stoi(argv[5]) : 0;
  rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  asio::io_context ioc;
  Stats stats;
  const long before = rssKiB(pid);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < streams; ++i) std::make_shared<Stream>(ioc, stats)->start(at);
  std::vector<std::shared_ptr<SlowReader>> slow;
  for (int i = 0; i < slowReaders; ++i) {
    slow.push_back(std::make_shared<SlowReader>(ioc, at));
    slow.back()->start();
  }

  const auto start = std::chrono::steady_clock::now();
  while (stats.ready < streams &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    ioc.run_for(std::chrono::milliseconds(100));
  }
  const auto opened = std::chrono::steady_clock::now() - start;
  // Let the server settle before reading its memory.
  ioc.run_for(std::chrono::seconds(2));
  const long after = rssKiB(pid);
  std::printf(
      "streams=%d opened_in_ms=%lld server_rss_kib before=%ld after=%ld per_stream_kib=%.2f\n",
      stats.ready,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(opened).count()),
      before, after, static_cast<double>(after - before) / std::max(1, stats.ready));

  stats.since = monotonicNs();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  auto complete = [&] {
    int n = 0;
    for (const auto& [t, e] : stats.events) n += e.first == stats.ready;
    return n;
  };
  while (complete() < events && std::chrono::steady_clock::now() < deadline) {
    ioc.run_for(std::chrono::milliseconds(100));
  }
  std::vector<int64_t> last;
  for (const auto& [t, e] : stats.events) {
    if (e.first == stats.ready) last.push_back(e.second);
  }
  if (static_cast<int>(last.size()) > events) last.resize(events);
  std::printf("events=%zu last_client_latency_ms p50=%.2f p99=%.2f max=%.2f\n", last.size(),
              percentile(last, 0.5), percentile(last, 0.99), percentile(last, 1.0));
  std::printf("deliveries=%zu any_client_latency_ms p50=%.2f p99=%.2f\n", stats.all.size(),
              percentile(stats.all, 0.5), percentile(stats.all, 0.99));
  std::printf("server_rss_kib_end=%ld\n", rssKiB(pid));
  if (!slow.empty()) {
    int connects = 0;
    for (const auto& r : slow) connects += r->connects();
    std::printf("slow_readers=%zu connects=%d\n", slow.size(), connects);
  }
  return 0;
}
