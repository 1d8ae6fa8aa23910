// The floor under the event stream's delivery on this machine: a server
// with nothing in it but the kernel's work. It answers every connection
// with the event stream's headers and retry field, then, every PUBLISH_MS
// milliseconds, writes one event (the bytes bench_web_serve's would have)
// to every open connection with one send each, split over THREADS threads
// as the daemon splits its connections over its loops. No parsing, no
// queues, no time-outs: run bench_sse_streams against it and against
// bench_web_serve in the same minute, and the difference is what the
// daemon adds to the kernel's cost.
//
//   bench_sse_floor PORT_OR_0 [PUBLISH_MS] [THREADS]
//
// Prints "port N" once listening. A plain main(), not Google Benchmark: the
// load comes from another process.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t monotonicNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

constexpr std::string_view head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
    "d\r\nretry: 3000\n\n\r\n";

// Reads the request up to its blank line; the client sends nothing after.
bool readRequest(int fd) {
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT_OR_0 [PUBLISH_MS] [THREADS]\n", argv[0]);
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const auto every = std::chrono::milliseconds(argc > 2 ? std::stoi(argv[2]) : 100);
  const int threads = std::max(1, argc > 3 ? std::stoi(argv[3]) : 2);
  rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  std::printf("port %u\n", ntohs(at.sin_port));
  std::fflush(stdout);

  // Connections go to the writers in turn, as the daemon places them on its
  // loops; the writers take their lists under the lock once per event.
  std::mutex mu;
  std::vector<std::vector<int>> owned(static_cast<size_t>(threads));
  std::jthread acceptor([&] {
    for (size_t next = 0;; next = (next + 1) % owned.size()) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (!readRequest(fd) || ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
        ::close(fd);
        continue;
      }
      std::lock_guard lock(mu);
      owned[next].push_back(fd);
    }
  });

  // Each event is framed once and the same bytes go to every connection.
  std::string event;
  std::barrier start(threads + 1);
  std::barrier done(threads + 1);
  std::vector<std::jthread> writers;
  for (int i = 0; i < threads; ++i) {
    writers.emplace_back([&, i] {
      std::vector<int> fds;
      for (;;) {
        start.arrive_and_wait();
        {
          std::lock_guard lock(mu);
          fds = owned[static_cast<size_t>(i)];
        }
        for (const int fd : fds) {
          // A reader that cannot take it loses the event: this is a floor.
          (void)::send(fd, event.data(), event.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        done.arrive_and_wait();
      }
    });
  }
  for (auto next = std::chrono::steady_clock::now();;) {
    next += every;
    std::this_thread::sleep_until(next);
    const std::string payload =
        "data: {\"server\":\"db1\",\"t\":" + std::to_string(monotonicNs()) + "}\n\n";
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    event = size + payload + "\r\n";
    start.arrive_and_wait();
    done.arrive_and_wait();
  }
}
