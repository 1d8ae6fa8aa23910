#include "pg/connection.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "pg/blocking.hpp"
#include "pg/conn_config.hpp"
#include "support/cluster.hpp"
#include "support/fake_server.hpp"
#include "text/first_chars.hpp"

namespace skerry::pg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Cluster;

// One event loop on a thread of its own, as each loop of the daemon.
class Loop {
 public:
  Loop() : thread_([this] { ioc_.run(); }) {}
  ~Loop() {
    work_.reset();
    ioc_.stop();
  }

  template <class T>
  T await(asio::awaitable<T> op) {
    return asio::co_spawn(ioc_, std::move(op), asio::use_future).get();
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    return asio::co_spawn(ioc_, std::move(op), asio::use_future);
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::jthread thread_;
};

// A TCP relay to a server that can be told to stall: from then on nothing is
// forwarded and every new connection, a cancel request among them, is
// accepted and left without an answer until the relay goes.
class Relay {
 public:
  explicit Relay(int upstreamPort) : upstream_(upstreamPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("relay cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    threads_.emplace_back([this] { acceptLoop(); });
  }
  ~Relay() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(listen_);
    for (int fd : fds_) ::close(fd);
  }
  int port() const { return port_; }
  void stall() { stalled_ = true; }
  std::string connStr() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      keep(client);
      if (stalled_) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      keep(server);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(upstream_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      threads_.emplace_back([this, client, server] { pump(client, server); });
    }
  }
  void keep(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
  }
  void pump(int a, int b) {
    std::array<pollfd, 2> fds{{{a, POLLIN, 0}, {b, POLLIN, 0}}};
    std::array<char, 16384> buf{};
    while (!stopping_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0 || stalled_) continue;
      for (size_t i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
        if (n <= 0 || ::write(fds[1 - i].fd, buf.data(), static_cast<size_t>(n)) != n) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }

  int upstream_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stalled_{false};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;  // the accept loop adds pumps; joined after it ends
};

class ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = Cluster::start(test::testMajors().back());
    ASSERT_TRUE(c) << c.error().message;
    cluster_ = new Cluster(std::move(*c));
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  Result<std::unique_ptr<Connection>> connect(const std::string& connstr,
                                              std::chrono::nanoseconds timeout = 10s) {
    auto cfg = ConnConfig::parse(connstr);
    if (!cfg) return std::unexpected(cfg.error());
    return loop_.await(Connection::connect(*cfg, timeout, pools_));
  }

  // On the loop, where the connection's socket and timer live.
  void drop(std::unique_ptr<Connection>& c) {
    loop_.await([&]() -> asio::awaitable<void> {
      c.reset();
      co_return;
    }());
  }

  static pid_t postmasterPid() {
    std::ifstream in(cluster_->dataDir() / "postmaster.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  static inline Cluster* cluster_ = nullptr;
  BlockingPools pools_;
  Loop loop_;
};

// Stops a process for the scope: a server that takes the request and never
// answers.
struct Stopped {
  explicit Stopped(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
  ~Stopped() { ::kill(pid, SIGCONT); }
  pid_t pid;
};

template <class F>
std::chrono::milliseconds timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A statement, a ping and a connect to a server that stopped answering each
// end within their time-out plus the second that a cancel may take.
TEST_F(ConnectionTest, aServerThatStopsAnsweringCostsAtMostTheTimeOutAndOneSecond) {
  constexpr auto limit = 2s;
  constexpr auto slack = 400ms;  // scheduling on a loaded machine

  auto queried = connect(cluster_->tcpConnStr());
  ASSERT_TRUE(queried) << queried.error().message;
  {
    Stopped backend(PQbackendPID((*queried)->native()));
    Result<ResultPtr> r;
    const auto took = timed([&] { r = loop_.await((*queried)->exec("SELECT 1", limit)); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "query timed out after 2s");
    EXPECT_GE(took, limit);
    EXPECT_LE(took, limit + cancelGrace + slack);
  }

  auto pinged = connect(cluster_->tcpConnStr());
  ASSERT_TRUE(pinged) << pinged.error().message;
  {
    Stopped backend(PQbackendPID((*pinged)->native()));
    Status st;
    const auto took = timed([&] { st = loop_.await((*pinged)->ping(limit)); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "ping timed out after 2s");
    EXPECT_LE(took, limit + cancelGrace + slack);
    EXPECT_TRUE((*pinged)->isClosed());
  }

  {
    Stopped postmaster(postmasterPid());
    Result<std::unique_ptr<Connection>> c;
    const auto took = timed([&] { c = connect(cluster_->tcpConnStr(), limit); });
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "connect timed out after 2s");
    EXPECT_LE(took, limit + cancelGrace + slack);
  }
  auto after = connect(cluster_->tcpConnStr());
  ASSERT_TRUE(after) << after.error().message;
  drop(*after);
  drop(*queried);
  drop(*pinged);
}

// A server's error text of any length keeps its first 1000 characters,
// whole ones, in the connect's error and in a statement's; past 30000
// bytes, libpq keeps none of a startup error, so it is read beside libpq.
TEST_F(ConnectionTest, aLongErrorFromTheServerKeepsItsFirstThousandCharacters) {
  std::string e2(2 * 1048576, '\0');
  for (size_t i = 0; i < e2.size(); i += 2) e2.replace(i, 2, "\xc3\xa9");  // é
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"short", "no entry for you"},
      {"2000 ASCII", std::string(2000, 'x')},
      {"1 MiB ASCII", std::string(1048576, 'x')},
      {"2 MiB of two-byte characters", e2},
  };
  for (const auto& c : cases) {
    const test::FakeServer refusing(test::FakeServer::Mode::refuseStartup, c.message);
    auto conn = connect(refusing.connStr());
    ASSERT_FALSE(conn) << c.name;
    const std::string& text = conn.error().message;
    const std::string prefix = "connection to server at \"127.0.0.1\", port " +
                               std::to_string(refusing.port()) + " failed: FATAL:  ";
    ASSERT_TRUE(text.starts_with(prefix)) << c.name << ": " << text.substr(0, 200);
    const std::string whole = prefix + c.message;
    const std::string_view kept = text::firstChars(whole, 1000);
    EXPECT_EQ(text, kept.size() == whole.size() ? whole : std::string(kept) + "...") << c.name;
  }

  auto conn = connect(cluster_->tcpConnStr());
  ASSERT_TRUE(conn) << conn.error().message;
  auto r = loop_.await(
      (*conn)->exec("DO $$BEGIN RAISE EXCEPTION '%', repeat('\xc3\xa9', 1048576); END$$", 10s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ERROR:  " + std::string(text::firstChars(e2, 992)) + "...");
  drop(*conn);
}

// The server ends the connection in the middle of a statement: libpq closes
// its socket, and the descriptor number is free for the next socket of the
// process. The connection must let go of its registration at once, and
// never by that number, or the next socket's waits are lost.
TEST_F(ConnectionTest, aConnectionEndedMidQueryLeavesTheNextSocketOnItsNumberAlone) {
  auto conn = connect(cluster_->tcpConnStr());
  ASSERT_TRUE(conn) << conn.error().message;
  const int pid = PQbackendPID((*conn)->native());
  const int oldFd = PQsocket((*conn)->native());

  auto running = loop_.start((*conn)->exec("SELECT pg_sleep(30)", 20s));
  ASSERT_TRUE(cluster_->waitUntil("SELECT EXISTS (SELECT FROM pg_stat_activity WHERE pid = " +
                                  std::to_string(pid) + " AND query LIKE '%pg_sleep%')"));
  ASSERT_TRUE(cluster_->exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"));
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(PQsocket((*conn)->native()), -1);

  // The lowest free number goes to the next descriptor: libpq's old one.
  std::array<int, 2> pair{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  ASSERT_EQ(pair[0], oldFd) << "the test needs the number to be reused";
  asio::posix::stream_descriptor next(loop_.ioc(), pair[0]);
  // Named: a coroutine lambda's captures live in the lambda, not the frame.
  auto waitForNext = [&]() -> asio::awaitable<bool> {
    asio::steady_timer limit(loop_.ioc(), 5s);
    bool ready = false;
    next.async_wait(asio::posix::stream_descriptor::wait_read, [&](boost::system::error_code ec) {
      ready = !ec;
      limit.cancel();
    });
    co_await limit.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ready;
  };
  auto waited = loop_.start(waitForNext());
  // The collector drops the connection at its next cycle.
  loop_.await([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((*conn)->isClosed());
    co_return;
  }());
  drop(*conn);
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  EXPECT_TRUE(waited.get()) << "the wait on the reused number was lost";
  loop_.await([&]() -> asio::awaitable<void> {
    next.close();
    co_return;
  }());
  ::close(pair[1]);
}

// Cancels that hang (a server that swallows them) take their own threads;
// another server's connect does not wait for them, and a statement whose
// cancel finds no thread free still ends within its bound.
TEST_F(ConnectionTest, cancelsThatHangDoNotHoldUpAnotherServersConnect) {
  Relay relay(cluster_->port());
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < 3; ++i) {
    auto c = connect(relay.connStr());
    ASSERT_TRUE(c) << c.error().message;
    stalled.push_back(std::move(*c));
  }
  relay.stall();
  std::vector<std::future<Result<ResultPtr>>> queries;
  for (auto& c : stalled) queries.push_back(loop_.start(c->exec("SELECT 1", 1s)));
  for (auto& q : queries) {
    ASSERT_EQ(q.wait_for(1s + cancelGrace + 2s), std::future_status::ready);
    auto r = q.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "query timed out after 1s");
  }

  Result<std::unique_ptr<Connection>> other;
  const auto took = timed([&] { other = connect(cluster_->tcpConnStr(), 5s); });
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_LT(took, 2s);
  auto r = loop_.await((*other)->exec("SELECT 1", 5s));
  EXPECT_TRUE(r) << r.error().message;
  for (auto& c : stalled) drop(c);
  drop(*other);
}

// The text of a one-row, one-column result, or the error.
std::string valueOf(const Result<ResultPtr>& r) {
  if (!r) return "error: " + r.error().message;
  if (PQntuples(r->get()) != 1 || PQnfields(r->get()) != 1) return "not one value";
  return PQgetvalue(r->get(), 0, 0);
}

// The two ways of sending a cycle's statements at once: a pipeline of
// prepared statements, and a batch in one message of the simple protocol.
struct AtOnce {
  const char* name;
  asio::awaitable<Status> (Connection::*send)(std::span<const std::string_view>,
                                              std::chrono::nanoseconds);
  asio::awaitable<Result<ResultPtr>> (Connection::*exec)(std::string_view,
                                                         std::chrono::nanoseconds);
};
constexpr std::array<AtOnce, 2> atOnce{
    {{"pipeline", &Connection::sendAhead, &Connection::execPrepared},
     {"batch", &Connection::sendBatch, &Connection::exec}}};

// Each statement is read in its turn, and one that fails costs only itself:
// in a batch, the server skips what follows a failure, which then goes again.
TEST_F(ConnectionTest, aFailingStatementSentAtOnceCostsOnlyItself) {
  for (const auto& mode : atOnce) {
    SCOPED_TRACE(mode.name);
    auto conn = connect(cluster_->tcpConnStr());
    ASSERT_TRUE(conn) << conn.error().message;
    Connection& c = **conn;
    const auto exec = [&](std::string_view sql) { return loop_.await((c.*mode.exec)(sql, 5s)); };
    const std::vector<std::string_view> statements{
        "SELECT 'one'",
        "SELECT 1/0",
        "SELECT no_such_column FROM pg_class",
        "SELECT 'four'",
        "SELECT '2024-02-29 12:34:56.5+05:30'::timestamptz::text",
        "SELECT 1/0"};
    ASSERT_TRUE(loop_.await((c.*mode.send)(statements, 5s)));
    EXPECT_EQ(c.aheadCount(), statements.size());
    EXPECT_EQ(valueOf(exec(statements[0])), "one");
    EXPECT_EQ(valueOf(exec(statements[1])), "error: ERROR:  division by zero");
    EXPECT_EQ(valueOf(exec(statements[2])),
              "error: ERROR:  column \"no_such_column\" does not exist\nLINE 1: SELECT "
              "no_such_column FROM pg_class\n               ^");
    EXPECT_EQ(valueOf(exec(statements[3])), "four");
    // Text results, as the simple protocol gives them one by one (the
    // session's zone is UTC).
    EXPECT_EQ(valueOf(exec(statements[4])), "2024-02-29 07:04:56.5+00");
    EXPECT_EQ(valueOf(exec(statements[5])), "error: ERROR:  division by zero");
    EXPECT_EQ(c.aheadCount(), 0u);
    EXPECT_FALSE(c.isClosed());
    EXPECT_TRUE(loop_.await(c.ping(5s)));
    drop(*conn);
  }
}

// Statements of a batch asked for out of turn: what lies before one is
// dropped; one not in the batch runs on its own after it, and the results
// of the others wait for them; what nobody asked for goes at `settle`.
TEST_F(ConnectionTest, aBatchKeepsItsResultsForStatementsOutOfTurn) {
  auto conn = connect(cluster_->tcpConnStr());
  ASSERT_TRUE(conn) << conn.error().message;
  Connection& c = **conn;
  const std::vector<std::string_view> statements{"SELECT 1", "SELECT 2", "SELECT 3", "SELECT 4"};
  ASSERT_TRUE(loop_.await(c.sendBatch(statements, 5s)));
  EXPECT_EQ(valueOf(loop_.await(c.exec("SELECT 2", 5s))), "2");
  EXPECT_EQ(c.aheadCount(), 2u);
  EXPECT_EQ(valueOf(loop_.await(c.exec("SELECT 9", 5s))), "9");
  EXPECT_EQ(c.aheadCount(), 2u);
  EXPECT_EQ(valueOf(loop_.await(c.exec("SELECT 3", 5s))), "3");
  loop_.await(c.settle(5s));
  EXPECT_EQ(c.aheadCount(), 0u);
  ASSERT_TRUE(loop_.await(c.sendBatch(statements, 5s)));
  // A ping waits for the batch to end.
  EXPECT_TRUE(loop_.await(c.ping(5s)));
  EXPECT_EQ(valueOf(loop_.await(c.exec("SELECT 4", 5s))), "4");
  EXPECT_FALSE(c.isClosed());
  drop(*conn);
}

// A statement asked for out of turn: what lies before it is dropped; one
// not sent ahead runs on its own; what nobody asked for goes at `settle`.
TEST_F(ConnectionTest, statementsOutOfTurnAndLeftOverAreDropped) {
  auto conn = connect(cluster_->tcpConnStr());
  ASSERT_TRUE(conn) << conn.error().message;
  Connection& c = **conn;
  const std::vector<std::string_view> statements{"SELECT 1", "SELECT 2", "SELECT 3", "SELECT 4"};
  ASSERT_TRUE(loop_.await(c.sendAhead(statements, 5s)));
  EXPECT_EQ(valueOf(loop_.await(c.execPrepared("SELECT 2", 5s))), "2");
  EXPECT_EQ(c.aheadCount(), 2u);
  EXPECT_EQ(valueOf(loop_.await(c.execPrepared("SELECT 9", 5s))), "9");
  EXPECT_EQ(c.aheadCount(), 0u);
  ASSERT_TRUE(loop_.await(c.sendAhead(statements, 5s)));
  EXPECT_EQ(valueOf(loop_.await(c.execPrepared("SELECT 1", 5s))), "1");
  loop_.await(c.settle(5s));
  EXPECT_EQ(c.aheadCount(), 0u);
  // Back in the simple protocol's state: idle, no pipeline.
  EXPECT_FALSE(c.isClosed());
  EXPECT_TRUE(loop_.await(c.ping(5s)));
  drop(*conn);
}

// A pooler or a DISCARD can take the prepared statements away: the
// statement is prepared once more and the reading goes on.
TEST_F(ConnectionTest, aStatementThatTheServerNoLongerHasIsPreparedAgain) {
  auto conn = connect(cluster_->tcpConnStr());
  ASSERT_TRUE(conn) << conn.error().message;
  Connection& c = **conn;
  EXPECT_EQ(valueOf(loop_.await(c.execPrepared("SELECT 'kept'", 5s))), "kept");
  ASSERT_TRUE(loop_.await(c.exec("DEALLOCATE ALL", 5s)));
  EXPECT_EQ(valueOf(loop_.await(c.execPrepared("SELECT 'kept'", 5s))), "kept");
  const std::vector<std::string_view> ahead{"SELECT 'kept'"};
  ASSERT_TRUE(loop_.await(c.exec("DEALLOCATE ALL", 5s)));
  ASSERT_TRUE(loop_.await(c.sendAhead(ahead, 5s)));
  EXPECT_EQ(valueOf(loop_.await(c.execPrepared("SELECT 'kept'", 5s))), "kept");
  EXPECT_FALSE(c.isClosed());
  drop(*conn);
}

// A statement sent at once that runs out of time is cancelled; what was sent
// after it is drained within the grace, and the connection goes on.
TEST_F(ConnectionTest, aStatementSentAtOnceThatRunsOutOfTimeIsCancelled) {
  for (const auto& mode : atOnce) {
    SCOPED_TRACE(mode.name);
    auto conn = connect(cluster_->tcpConnStr());
    ASSERT_TRUE(conn) << conn.error().message;
    Connection& c = **conn;
    const std::vector<std::string_view> statements{"SELECT pg_sleep(30)", "SELECT 'after'"};
    ASSERT_TRUE(loop_.await((c.*mode.send)(statements, 5s)));
    Result<ResultPtr> r;
    const auto took = timed([&] { r = loop_.await((c.*mode.exec)(statements[0], 1s)); });
    EXPECT_EQ(valueOf(r), "error: query timed out after 1s");
    EXPECT_LE(took, 1s + cancelGrace + 400ms);
    EXPECT_EQ(c.aheadCount(), 0u);
    EXPECT_FALSE(c.isClosed());
    EXPECT_EQ(valueOf(loop_.await((c.*mode.exec)(statements[1], 5s))), "after");
    drop(*conn);
  }
}

}  // namespace
}  // namespace skerry::pg
