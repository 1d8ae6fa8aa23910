#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "error.hpp"
#include "pg/batch_message.hpp"
#include "pg/conn_config.hpp"
#include "pg/stop_signal.hpp"
#include "pg/text_hash.hpp"

namespace skerry::pg {

namespace asio = boost::asio;

struct BlockingPools;

using Deadline = std::chrono::steady_clock::time_point;

// What a statement that ran out of time may still take to be cancelled and
// drained, beyond its own time-out.
inline constexpr std::chrono::seconds cancelGrace{1};

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnFree>;

// One libpq connection in non-blocking mode, driven by the event loop of the
// executor it was made on. Not thread-safe: one coroutine (strand) uses it.
class Connection {
 public:
  // `stop`, when given, ends every wait of the connection at once; it must
  // outlive the connection.
  Connection(asio::any_io_executor ex, BlockingPools& blocking, ConnPtr conn,
             StopSignal* stop = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects with the configuration, all of it bounded by `timeout`; the
  // libpq steps that can block (name look-ups) run on the blocking pool.
  // A stop abandons the connect at once with an error of kind `canceled`.
  static asio::awaitable<Result<std::unique_ptr<Connection>>> connect(
      const ConnConfig& cfg, std::chrono::nanoseconds timeout, BlockingPools& blocking,
      StopSignal* stop = nullptr);

  // True when libpq or the server has closed the connection. Reads what the
  // socket holds without waiting, so a server-side close is noticed.
  bool isClosed();

  // A round trip with an empty statement, bounded by `timeout`. A ping that
  // runs out of time leaves the connection closed: it is dropped anyway.
  asio::awaitable<Status> ping(std::chrono::nanoseconds timeout);

  // Runs one statement through the simple query protocol within `timeout`
  // and gives its last result; a failed statement gives its error. A
  // statement that runs out of time is cancelled on the server; when the
  // connection does not come back idle within `cancelGrace` more, it counts
  // as closed.
  // The statement's result is taken from the batch when its text is there.
  asio::awaitable<Result<ResultPtr>> exec(std::string_view sql, std::chrono::nanoseconds timeout);

  // Simple mode. Sends the statements at once, as one message of the simple
  // protocol: one round trip, where one each would wake both ends once a
  // statement. Their results wait for `exec` of the same texts. The server
  // runs the statements of a message in one implicit transaction and stops
  // at the first that fails: the statements after it are sent again as a
  // message of their own, so that the failure costs only itself.
  asio::awaitable<Status> sendBatch(std::span<const std::string_view> statements,
                                    std::chrono::nanoseconds timeout);

  // Prepared mode. Each statement text is prepared once on this connection
  // (again when the server says it is gone) and executed with the extended
  // protocol; results are text, as the simple protocol gives them.
  //
  // Sends the statements at once, in one pipeline with a synchronisation
  // point after each, so that a failing statement costs only itself. Their
  // results wait for `execPrepared` of the same texts.
  asio::awaitable<Status> sendAhead(std::span<const std::string_view> statements,
                                    std::chrono::nanoseconds timeout);
  // The result of one statement within `timeout`: read from what was sent
  // ahead when the text is there (what lies before it is read and dropped),
  // otherwise sent now. A statement that runs out of time is cancelled, and
  // what was sent ahead is drained, within `cancelGrace`.
  asio::awaitable<Result<ResultPtr>> execPrepared(std::string_view sql,
                                                  std::chrono::nanoseconds timeout);
  // Reads and drops what was sent ahead or batched and not asked for,
  // within `timeout`.
  asio::awaitable<void> settle(std::chrono::nanoseconds timeout);
  // How many statements wait to be read.
  size_t aheadCount() const { return ahead_.size() + batch_.size(); }

  // Closes the connection; libpq's goodbye is sent without waiting. A
  // statement still running is cancelled on the server, best effort,
  // without waiting for it.
  Status close();

  PGconn* native() const { return conn_.get(); }

 private:
  enum class Wait { ready, timeout, failed };
  enum class OnTimeout { cancel, drop };
  asio::awaitable<Result<ResultPtr>> execUntil(std::string_view sql, Deadline deadline,
                                               OnTimeout onTimeout);
  asio::awaitable<Wait> waitSocket(asio::posix::stream_descriptor::wait_type type,
                                   Deadline deadline);
  asio::awaitable<Wait> waitResult(Deadline deadline);
  struct Ahead {
    std::string_view text;     // a key of prepared_, which keeps every key it gets
    bool withPrepare = false;  // the segment begins with the statement's Prepare
  };
  asio::awaitable<Status> flushUntil(Deadline deadline);
  Status queueAhead(std::string_view text);
  void forget(std::string_view text);
  asio::awaitable<Result<ResultPtr>> readSegment(Deadline deadline, bool& statementMissing);
  asio::awaitable<bool> drainAhead(Deadline deadline);
  asio::awaitable<Result<ResultPtr>> execPreparedOnce(std::string_view sql, Deadline deadline,
                                                      bool& statementMissing);
  asio::awaitable<Status> startBatch(std::span<const std::string_view> statements,
                                     Deadline deadline);
  asio::awaitable<Status> readBatched(Deadline deadline);
  asio::awaitable<Status> finishBatch(Deadline deadline);
  asio::awaitable<std::optional<Result<ResultPtr>>> takeBatched(std::string_view sql,
                                                                Deadline deadline);
  asio::awaitable<void> afterTimeout(Deadline deadline, OnTimeout onTimeout);
  asio::awaitable<void> cancelRunning(Deadline deadline);
  void armDeadline(Deadline deadline);
  void disarmDeadline();
  Error connectionError(std::string_view fallback) const;
  bool watchSocket();
  void releaseSocket();
  void markBroken();

  asio::any_io_executor ex_;
  BlockingPools& blocking_;
  ConnPtr conn_;
  StopSignal* stop_;
  // A duplicate of libpq's descriptor, registered with the loop from the
  // first wait to the moment libpq closes or replaces its own. Being ours,
  // its number cannot pass to another socket while it is registered, so
  // releasing it can never remove another socket's registration.
  asio::posix::stream_descriptor socket_;
  int watchedFd_ = -1;              // libpq's descriptor that socket_ duplicates
  unsigned long watchedInode_ = 0;  // and its socket, told apart while connecting
  bool connecting_ = false;
  // The reactor watches socket_ for writability from its first write wait
  // on (connecting, a full send buffer). Each later read wait re-arms the
  // registration, and a writable socket then wakes the loop once for
  // nothing; the first read wait after a write wait registers anew.
  bool watchesWrites_ = false;
  // One timer per connection cancels the wait on the socket once the
  // current deadline has passed. Setting a deadline is an assignment: the
  // timer is set again only when the new deadline comes before the one it
  // waits for, and a firing before the current deadline sets it anew, so a
  // cycle of statements costs one or two timer operations, not two each.
  struct DeadlineState {
    DeadlineState(asio::posix::stream_descriptor* s, asio::steady_timer* t) : socket(s), timer(t) {}
    asio::posix::stream_descriptor* socket;
    asio::steady_timer* timer;
    Deadline current = Deadline::max();  // max: nothing is waited for
    Deadline timerAt = Deadline::max();  // max: the timer waits for nothing
    std::uint64_t arming = 0;            // which setting a firing belongs to
  };
  static void setTimer(const std::shared_ptr<DeadlineState>& state, Deadline at);
  asio::steady_timer deadlineTimer_;
  std::shared_ptr<DeadlineState> deadline_;
  // Prepared mode: the statement names by text, and the statements sent
  // ahead whose results are still to be read, in order.
  struct Statement {
    std::string name;
    bool prepared = false;  // false again when the server has lost it
  };
  std::unordered_map<std::string, Statement, TextHash, std::equal_to<>> prepared_;
  std::deque<Ahead> ahead_;
  // Simple mode: the statements of the batch in order, those whose results
  // were read first. Their texts are views into the batch's message, which
  // connections sending the same statements share (see sharedBatch); a
  // message stays here while an entry of batch_ may point into it.
  struct Batched {
    std::string_view text;
    ResultPtr result;
    bool done = false;  // its result has been read
  };
  std::deque<Batched> batch_;
  std::vector<std::shared_ptr<const BatchMessage>> batchMessages_;  // the last is being sent
  bool batchRunning_ = false;  // results of the message are still to come
  unsigned syncsAhead_ = 0;    // sync points sent and not yet read
  unsigned statementsNamed_ = 0;
  bool broken_ = false;
};

}  // namespace skerry::pg
