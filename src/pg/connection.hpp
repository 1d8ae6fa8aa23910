#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "pg/conn_config.hpp"
#include "pg/handles.hpp"
#include "pg/link.hpp"
#include "pg/pipeline.hpp"
#include "pg/simple_batch.hpp"
#include "pg/stop_signal.hpp"

namespace skerry::pg {

namespace asio = boost::asio;

struct BlockingPools;

// One libpq connection in non-blocking mode, driven by the event loop of the
// executor it was made on. Not thread-safe: one coroutine (strand) uses it.
class Connection {
 public:
  // `stop`, when given, ends every wait of the connection at once; it must
  // outlive the connection.
  Connection(asio::any_io_executor ex, BlockingPools& blocking, ConnPtr conn,
             StopSignal* stop = nullptr);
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
  bool isClosed() { return link_.isClosed(); }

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
  // statement. Their results wait for `exec` of the same texts (see
  // SimpleBatch).
  asio::awaitable<Status> sendBatch(std::span<const std::string_view> statements,
                                    std::chrono::nanoseconds timeout);

  // Prepared mode (see Pipeline). Sends the statements at once; their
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
  size_t aheadCount() const { return pipeline_.size() + batch_.size(); }

  // Closes the connection; libpq's goodbye is sent without waiting. A
  // statement still running is cancelled on the server, best effort,
  // without waiting for it.
  Status close();

  PGconn* native() const { return link_.native(); }

 private:
  enum class OnTimeout { cancel, drop };
  asio::awaitable<Status> waitConnected(Deadline deadline, std::chrono::nanoseconds timeout);
  asio::awaitable<Status> useIsoDates(Deadline deadline, std::chrono::nanoseconds timeout);
  asio::awaitable<Result<ResultPtr>> execUntil(std::string_view sql, Deadline deadline,
                                               OnTimeout onTimeout);
  asio::awaitable<Status> readyForStatement(Deadline deadline);
  asio::awaitable<Status> sendStatement(std::string_view sql, Deadline deadline,
                                        OnTimeout onTimeout);
  asio::awaitable<Result<ResultPtr>> readStatement(Deadline deadline, OnTimeout onTimeout);
  asio::awaitable<std::optional<Result<ResultPtr>>> takeBatched(std::string_view sql,
                                                                Deadline deadline);
  asio::awaitable<void> afterTimeout(Deadline deadline, OnTimeout onTimeout);

  Link link_;
  SimpleBatch batch_{link_};
  Pipeline pipeline_{link_};
};

}  // namespace skerry::pg
