/*
 * Plays the service manager for the daemon: it binds a datagram socket, names it to the child
 * process in NOTIFY_SOCKET, and checks which state messages arrive and when. The socket must be
 * bound before the daemon starts; a message then stays queued until the test reads it. Both kinds
 * of socket name, a file path and an abstract one, go through the same tests. A last test names a
 * socket that does not exist and expects warnings in the log but an otherwise normal run.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/temp_dir.hpp"
#include "support/daemon.hpp"
#include "support/run_process.hpp"

// Declared at global scope because the C library's variable lives there; inside the namespace this
// would declare a different one.
extern char** environ;

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;

const std::string binary = SKERRY_BINARY;

// The length covers just the bytes of the name, because in an abstract address each byte counted
// is part of the name, trailing zeros included. "@ab" becomes a zero byte, 'a' and 'b', with a
// length of the offset of sun_path plus 3. The name must fit in sun_path.
sockaddr_un unixAddress(const std::string& name, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name.starts_with('@')) addr.sun_path[0] = '\0';
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return addr;
}

// The service manager's end: a datagram socket bound to a path or, for a
// name starting with "@", to an abstract name.
class NotifySocket {
 public:
  explicit NotifySocket(std::string name)
      : name_(std::move(name)), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    socklen_t length = 0;
    const auto addr = unixAddress(name_, length);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
      throw std::runtime_error("cannot bind " + name_ + ": " + std::strerror(errno));
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& name() const { return name_; }

  // The next datagram, or nothing when none comes in time.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    // poll() returns 0 on a time-out and -1 on an error, and both count as nothing received. One
    // recv() takes one whole datagram, so two messages never run together.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_;
};

// The test's environment with NOTIFY_SOCKET set to name, whatever ran the test.
std::vector<std::string> environmentWith(const std::string& name) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited entry has to go and not just be followed by the new one: getenv() commonly
    // returns the first match, which would be the old socket.
    if (!std::string_view(*e).starts_with("NOTIFY_SOCKET=")) env.emplace_back(*e);
  }
  env.push_back("NOTIFY_SOCKET=" + name);
  return env;
}

sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A completed handshake is enough; nothing is sent, and the connection is closed at once.
bool accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The parameter is true for an abstract name and false for a path.
class Readiness : public ::testing::TestWithParam<bool> {
 protected:
  // A path in the test's directory, or an abstract name no other test uses.
  std::string socketName() const {
    // The process id keeps test processes that run side by side apart, since abstract names are
    // shared across the network namespace and not tied to a directory.
    if (GetParam()) return "@sabrel-skerry-test-" + std::to_string(::getpid());
    return (dir_.path() / "notify").string();
  }

  TempDir dir_;
};

TEST_P(Readiness, readyOnceTheAddressAcceptsThenStoppingAfterTheSignal) {
  NotifySocket manager(socketName());
  const unsigned short port = freePort();
  ChildProcess daemon(
      binary, {"--listen", "127.0.0.1:" + std::to_string(port), dir_.write("c.toml", downServer())},
      environmentWith(manager.name()));

  // A time-out gives an empty optional, which is unequal to any string and so fails here too.
  ASSERT_EQ(manager.receive(10s), "READY=1") << daemon.out();
  EXPECT_TRUE(accepts(port));
  EXPECT_TRUE(daemon.waitFor("sabrel-skerry is running", 1s)) << daemon.out();
  // READY=1 is sent once: no second message may follow while the daemon is simply running.
  EXPECT_EQ(manager.receive(300ms), std::nullopt);

  daemon.signal(SIGTERM);
  EXPECT_EQ(manager.receive(10s), "STOPPING=1");
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));
  EXPECT_EQ(manager.receive(100ms), std::nullopt);
  EXPECT_EQ(daemon.out().find("failed to notify"), std::string::npos) << daemon.out();
  EXPECT_EQ(daemon.err(), "");
}

TEST_P(Readiness, nothingWhenTheHttpServerCannotStart) {
  NotifySocket manager(socketName());
  // 99999 is above 65535, the highest port, so listening fails. As the daemon was never ready, it
  // sends neither READY=1 nor STOPPING=1.
  ChildProcess daemon(binary, {"--listen", ":99999", dir_.write("c.toml", downServer())},
                      environmentWith(manager.name()));
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 1}));
  EXPECT_EQ(manager.receive(100ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(sockets, Readiness, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "abstract" : "path"; });

TEST(Readiness, aManagerThatIsNotThereIsReportedAndChangesNothingElse) {
  TempDir dir;
  const std::string absent = (dir.path() / "absent").string();
  ChildProcess daemon(binary, {"--listen", "127.0.0.1:", dir.write("c.toml", downServer())},
                      environmentWith(absent));
  ASSERT_TRUE(daemon.waitFor("failed to notify service manager", 10s)) << daemon.out();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));
  const std::string& log = daemon.out();
  for (const std::string state : {"READY=1", "STOPPING=1"}) {
    // The text ends with the newline, so the error must be the last thing on its line.
    const std::string line = "failed to notify service manager state=\"" + state +
                             "\" error=\"send to " + absent + ": no such file or directory\"\n";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // Steps back to the start of the line found, to look for the level in front of the message. On
    // the first line of the log rfind() gives npos, and adding 1 wraps to 0, the start of the
    // text.
    const size_t start = log.rfind('\n', at) + 1;
    EXPECT_NE(log.substr(start, at - start).find(" WARN "), std::string::npos) << log;
  }
  EXPECT_NE(daemon.out().find("stopped collector server=one"), std::string::npos);
}

}  // namespace
}  // namespace skerry::testing
