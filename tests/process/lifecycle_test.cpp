/*
 * Runs the daemon as a child process and checks how it starts, logs and stops, mainly from the
 * order of its log lines and its exit status. A typical test writes a configuration, waits for the
 * line that says the daemon is running, sends a signal and reads the collected log after the exit.
 * Waiting for a log line before each signal matters, since a signal sent too early would test
 * another state. Loopback sockets that stay silent and a client that never finishes its request
 * supply the waits that a shutdown has to cut short or sit out.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/temp_dir.hpp"
#include "support/daemon.hpp"
#include "support/fake_server.hpp"
#include "support/run_process.hpp"

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;

const std::string binary = SKERRY_BINARY;

// Daemons that get as far as the HTTP server listen on a port that the
// system chooses, so that tests can run side by side.
const std::vector<std::string> anyPort = {"--listen", "127.0.0.1:"};

// The options go in front, so the configuration file stays the last argument.
std::vector<std::string> withArgs(std::vector<std::string> args) {
  args.insert(args.begin(), anyPort.begin(), anyPort.end());
  return args;
}

// Compares whole lines, so text before or after the expected message makes it a miss.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l == text) return true;
  }
  return false;
}

// A loopback port that accepts connections and never answers: a collector
// connecting to it stays in its connect for the whole connect time-out.
class SilentServer {
 public:
  // The port is left at 0, so the system picks a free one, and getsockname() reads it back. No
  // accept() is needed: the kernel completes the TCP handshake for connections in the listen
  // queue, and the client then waits for a reply to its first message that never comes.
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The parameter is the signal to send. Only the TEST_P below uses this fixture; the plain tests of
// the same name derive from ::testing::Test and create their own directory.
class Lifecycle : public ::testing::TestWithParam<int> {};

TEST_P(Lifecycle, aSignalStopsTheServerThenEachCollectorInStartOrder) {
  TempDir dir;
  const auto cfg = dir.write("c.toml", "Refresh = \"200ms\"\n" + downServer("one") +
                                           downServer("two") + downServer("three"));
  ChildProcess daemon(binary, withArgs({cfg}));
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running, SIGINT/SIGTERM stops", 10s));
  // By now the last configured collector has been through a failed connect, so the signal meets
  // collectors that are already cycling.
  ASSERT_TRUE(daemon.waitFor("failed to connect to server server=three", 10s));
  const pid_t pid = daemon.pid();
  daemon.signal(GetParam());
  const auto status = daemon.wait(10s);
  EXPECT_EQ(status, (ExitStatus{.code = 0}));
  EXPECT_EQ(daemon.err(), "");

  // The collectors log their failed connects whenever their cycles run.
  auto lines = logMessages(daemon.out());
  std::erase_if(lines, [](const auto& l) { return l.starts_with("ERROR failed to connect"); });
  // Guards the fixed indexes and `end() - 5` below.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_TRUE(lines[0].starts_with("INFO sabrel-skerry starting version=")) << lines[0];
  EXPECT_NE(lines[0].find(" config_file=" + cfg), std::string::npos);
  EXPECT_EQ(lines[1], "INFO started collectors count=3");
  EXPECT_EQ(lines[2], "INFO started http server listen=127.0.0.1:");
  EXPECT_EQ(lines[3],
            "INFO sabrel-skerry is running, SIGINT/SIGTERM stops pid=" + std::to_string(pid));
  // Taken from the very end of the log, so this also shows that nothing is logged after the last
  // collector has stopped.
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "INFO shutdown request received", "INFO http server shutdown",
                      "INFO stopped collector server=one", "INFO stopped collector server=two",
                      "INFO stopped collector server=three"}));
}

INSTANTIATE_TEST_SUITE_P(signals, Lifecycle, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& param) {
                           // Gives the tests readable names in place of an index. A further signal
                           // added to the values would need a name of its own here.
                           return param.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

// Read before the log exists, they are logged right after its first line.
TEST(Lifecycle, logsWhatTheConfigurationReaderNoticed) {
  TempDir dir;
  const auto cfg =
      dir.write("c.toml", "Refesh = \"1m\"\nQueryTimeout = 10\n" + downServer("db1") +
                              "Tgas = [\"a\"]\nconnecttimeout = 30000000000\n[Server.extra]\n");
  ChildProcess daemon(binary, withArgs({cfg}));
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));
  EXPECT_EQ(daemon.err(), "");
  const auto lines = logMessages(daemon.out());
  ASSERT_GE(lines.size(), 7u) << daemon.out();
  EXPECT_TRUE(lines[0].starts_with("INFO sabrel-skerry starting ")) << lines[0];
  const std::vector<std::string> warnings(lines.begin() + 1, lines.begin() + 6);
  // A bare number counts as nanoseconds, so 10 is read as 10ns and 30000000000 as 30s. The key
  // connecttimeout draws no warning about its name, since case does not matter, and [Server.extra]
  // resembles no known key and so gets no hint.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "WARN unknown configuration key key=Refesh line=1 hint=Refresh",
                "WARN duration without a unit key=QueryTimeout line=2 read_as=10ns hint=10s",
                "WARN unknown configuration key key=Server.Tgas line=6 hint=Tags",
                "WARN duration without a unit key=Server.connecttimeout line=7 read_as=30s "
                "hint=30s",
                "WARN unknown configuration key key=Server.extra line=8",
            }));
  EXPECT_TRUE(lines[6].starts_with("INFO started collectors")) << lines[6];
}

TEST(Lifecycle, goesOnWithTheCollectorsThatStarted) {
  TempDir dir;
  // "%zz" is not a valid percent escape, so libpq rejects the string. It sits inside the password
  // because libpq's message quotes the offending token, and the log must show that token masked.
  const auto cfg = dir.write(
      "c.toml", downServer("good") +
                    "[[Server]]\nName = \"bad\"\nConnStr = \"postgresql://u:s3cret%zz@h/db\"\n");
  ChildProcess daemon(binary, withArgs({cfg}));
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));
  const auto lines = logMessages(daemon.out());
  EXPECT_TRUE(contains(lines,
                       "ERROR failed to start collector server=bad error=\"invalid connection "
                       "string for server bad: invalid percent-encoded token: \\\"xxxxx\\\"\""))
      << daemon.out();
  EXPECT_TRUE(contains(lines,
                       "WARN some collectors failed to start, but continuing started=1 "
                       "total=2"));
  // Searches the whole output, so the password may not turn up in some other line either.
  EXPECT_EQ(daemon.out().find("s3cret"), std::string::npos);
}

TEST(Lifecycle, endsWhenNoCollectorStarts) {
  TempDir dir;
  // libpq knows no such option, so the only collector fails to start.
  const auto cfg =
      dir.write("c.toml", "[[Server]]\nName = \"bad\"\nConnStr = \"nosuchoption=1\"\n");
  ChildProcess daemon(binary, withArgs({cfg}));
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 1}));
  const auto lines = logMessages(daemon.out());
  // Exactly three lines: the starting line, the failure and the exit. No line about the HTTP
  // server may come between them.
  ASSERT_EQ(lines.size(), 3u) << daemon.out();
  EXPECT_TRUE(lines[1].starts_with("ERROR failed to start collector server=bad error="));
  EXPECT_EQ(lines[2], "ERROR no collectors could be started, exiting");
}

// A client that sends half a request and waits: the web server's graceful
// shutdown waits for it up to its limit.
class HalfRequest {
 public:
  explicit HalfRequest(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The request line ends, but the empty line that closes the headers is never sent, so the
    // server goes on waiting for the rest. The socket stays open until the destructor, so the
    // object has to live as long as the shutdown should be held up.
    const std::string half = "GET /api/v1/info HTTP/1.1\r\n";
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::write(fd_, half.data(), half.size()) != static_cast<ssize_t>(half.size())) {
      throw std::runtime_error("cannot send half a request");
    }
  }
  ~HalfRequest() { ::close(fd_); }
  HalfRequest(const HalfRequest&) = delete;
  HalfRequest& operator=(const HalfRequest&) = delete;

 private:
  int fd_;
};

TEST(Lifecycle, aSecondSignalDuringShutdownEndsTheProcessAtOnce) {
  TempDir dir;
  // The port is chosen here, not by the daemon, because the client has to know it.
  const int port = freePort();
  ChildProcess daemon(binary, {"--listen", "127.0.0.1:" + std::to_string(port),
                               dir.write("c.toml", downServer("one"))});
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s));
  const HalfRequest client(port);
  // The request has reached the server once a stop has to wait for it.
  std::this_thread::sleep_for(200ms);
  daemon.signal(SIGTERM);
  // The second signal must wait for this line. Two SIGTERMs pending at the same time are merged
  // into one, and the process would then see a single request.
  ASSERT_TRUE(daemon.waitFor("shutdown request received", 10s));
  daemon.signal(SIGTERM);
  // Ended by the signal itself and not by an exit code, and before any collector was stopped.
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.signal = SIGTERM}));
  EXPECT_EQ(daemon.out().find("stopped collector"), std::string::npos);
}

// Servers that never answer a connect or a statement: the stop abandons
// the waits, whatever the time-outs, and a cancel request that the host
// never answers does not hold up the exit.
TEST(Lifecycle, aStopAbandonsConnectsAndStatementsThatHang) {
  const SilentServer silent[3];
  const test::FakeServer stuck(test::FakeServer::Mode::hangStatements);

  TempDir dir;
  // Both time-outs are far longer than the 20 s that the test waits, so an exit in time can only
  // come from abandoning the waits, not from their running out.
  std::string config = "ConnectTimeout = \"5m\"\nQueryTimeout = \"5m\"\n";
  for (int i = 0; i < 3; ++i) {
    config +=
        "[[Server]]\nName = \"silent" + std::to_string(i) +
        "\"\nConnStr = \"host=127.0.0.1 user=x dbname=x port=" + std::to_string(silent[i].port()) +
        "\"\n";
  }
  config += "[[Server]]\nName = \"stuck\"\nConnStr = \"" + stuck.connStr() + "\"\n";
  ChildProcess daemon(binary, withArgs({dir.write("c.toml", config)}));
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s));
  ASSERT_TRUE(daemon.waitFor("connected to server server=stuck", 10s));
  // The first statement is on its way; the connects stay pending.
  std::this_thread::sleep_for(300ms);
  // The steady clock is not moved by changes to the system time, so the measured duration holds.
  const auto signalled = std::chrono::steady_clock::now();
  daemon.signal(SIGTERM);
  const auto status = daemon.wait(20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, (ExitStatus{.code = 0}));
  EXPECT_LT(took, 6s);
  EXPECT_EQ(daemon.err(), "");

  const auto lines = logMessages(daemon.out());
  const auto shutdown = std::find(lines.begin(), lines.end(), "INFO shutdown request received");
  ASSERT_NE(shutdown, lines.end()) << daemon.out();
  // Nothing but the shutdown's own records: an abandoned wait is no failure.
  EXPECT_EQ(std::vector<std::string>(shutdown, lines.end()),
            (std::vector<std::string>{
                "INFO shutdown request received", "INFO http server shutdown",
                "INFO stopped collector server=silent0", "INFO stopped collector server=silent1",
                "INFO stopped collector server=silent2", "INFO stopped collector server=stuck"}))
      << daemon.out();
}

// Collectors are stopped in the order of the configuration, so the hanging one has to be listed
// first: the others then wait for their turn behind it.
TEST(Lifecycle, collectorsStopTogetherSoTheShutdownWaitsForOneCycleOnly) {
  // The first collector is in a connect that takes its whole time-out when
  // the signal comes; the others cycle every 100 ms. Were they asked to stop
  // only when their turn comes, they would go on cycling meanwhile.
  const SilentServer silent;

  TempDir dir;
  std::string config =
      "Refresh = \"100ms\"\n[[Server]]\nName = \"hang\"\nConnectTimeout = \"3s\"\n"
      "ConnStr = \"host=127.0.0.1 user=x dbname=x port=" +
      std::to_string(silent.port()) + "\"\n";
  for (const char* name : {"d1", "d2", "d3"}) config += downServer(name);
  ChildProcess daemon(binary, withArgs({dir.write("c.toml", config)}));
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(30s), (ExitStatus{.code = 0}));

  const auto lines = logMessages(daemon.out());
  const auto shutdown = std::find(lines.begin(), lines.end(), "INFO shutdown request received");
  ASSERT_NE(shutdown, lines.end()) << daemon.out();
  std::vector<std::string> stopped;
  int failedConnects = 0;
  // Counting starts at the shutdown record, so failures from before the signal do not matter. If
  // the three quick collectors went on at 100 ms during a 3 s connect, they could add about 30
  // failures each, some 90 in all, far above the limit of 4.
  for (auto it = shutdown; it != lines.end(); ++it) {
    if (it->starts_with("ERROR failed to connect to server")) ++failedConnects;
    if (it->starts_with("INFO stopped collector")) stopped.push_back(*it);
  }
  // At most the cycle each collector was in: the hanging connect, and one
  // of each other collector.
  EXPECT_LE(failedConnects, 4) << daemon.out();
  EXPECT_EQ(stopped, (std::vector<std::string>{
                         "INFO stopped collector server=hang", "INFO stopped collector server=d1",
                         "INFO stopped collector server=d2", "INFO stopped collector server=d3"}));
}

TEST(Lifecycle, appendsToTheLogFile) {
  TempDir dir;
  const auto cfg = dir.write("c.toml", downServer("one"));
  // The file exists with a line of its own before the start, so that truncating it would show.
  const auto logfile = dir.write("daemon.log", "earlier line\n");
  ChildProcess daemon(binary, withArgs({"--logfile", logfile, cfg}));
  // Standard output stays empty; the lines go to the file.
  for (int i = 0; i < 200; ++i) {
    // The file is opened afresh in each round, up to 200 times 50 ms or about 10 s. Running out of
    // rounds is no failure by itself; the checks after the exit decide.
    std::ifstream in(logfile);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("sabrel-skerry is running") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));
  EXPECT_EQ(daemon.out(), "");
  // Read again after the exit, as the lines about the shutdown were written after the loop's last
  // look.
  std::ifstream in(logfile);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  EXPECT_TRUE(log.starts_with("earlier line\n")) << log;
  EXPECT_TRUE(contains(logMessages(log), "INFO stopped collector server=one")) << log;
}

}  // namespace
}  // namespace skerry::testing
