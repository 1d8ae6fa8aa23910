#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skerry::test {

// A PostgreSQL server on a loopback port that misbehaves on purpose, for
// what no real server can be made to do. It speaks just enough of the
// protocol: it declines TLS, and holds every cancel request open without
// ever answering it, as a host that stopped answering would.
class FakeServer {
 public:
  enum class Mode {
    // Answers the startup with a fatal ErrorResponse carrying `error`.
    refuseStartup,
    // Accepts the startup and the connect's SET, then never answers a
    // statement.
    hangStatements,
  };
  explicit FakeServer(Mode mode, std::string error = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // A connection string for it.
  std::string connStr() const;
  // How many cancel requests have arrived.
  int cancelRequests() const { return cancels_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  void forget(int fd);

  Mode mode_;
  std::string error_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> cancels_{0};
  std::mutex mutex_;
  std::vector<int> open_;  // shut down by the destructor to end their threads
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace skerry::test
