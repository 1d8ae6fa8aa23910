#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "error.hpp"
#include "pg/conn_config.hpp"

namespace skerry::pg {

namespace asio = boost::asio;

// Cancel requests open a connection of their own and block; at most this
// many wait on the blocking pool at once, the others drop the connection.
inline constexpr int maxCancelsInFlight = 2;
using Deadline = std::chrono::steady_clock::time_point;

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
  Connection(asio::any_io_executor ex, asio::thread_pool& blocking, ConnPtr conn);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects with the configuration, all of it bounded by `timeout`; the
  // libpq steps that can block (name look-ups) run on the blocking pool.
  static asio::awaitable<Result<std::unique_ptr<Connection>>> connect(
      const ConnConfig& cfg, std::chrono::nanoseconds timeout, asio::thread_pool& blocking);

  // True when libpq or the server has closed the connection. Reads what the
  // socket holds without waiting, so a server-side close is noticed.
  bool isClosed();

  // A round trip with an empty statement, bounded by `timeout`.
  asio::awaitable<Status> ping(std::chrono::nanoseconds timeout);

  // Runs one statement through the simple query protocol within `timeout`
  // and gives its last result; a failed statement gives its error. A
  // statement that runs out of time is cancelled on the server; when the
  // connection does not come back idle within another `timeout` it counts
  // as closed.
  asio::awaitable<Result<ResultPtr>> exec(std::string_view sql, std::chrono::nanoseconds timeout);

  // Closes the connection; libpq's goodbye is sent without waiting.
  Status close();

  PGconn* native() const { return conn_.get(); }

 private:
  enum class Wait { ready, timeout, failed };
  asio::awaitable<Wait> waitSocket(asio::posix::stream_descriptor::wait_type type,
                                   Deadline deadline);
  asio::awaitable<Wait> waitResult(Deadline deadline);
  asio::awaitable<void> cancelRunning(std::chrono::nanoseconds grace);
  Error connectionError(std::string_view fallback) const;
  void releaseSocket();

  asio::any_io_executor ex_;
  asio::thread_pool& blocking_;
  ConnPtr conn_;
  asio::posix::stream_descriptor socket_;
  bool broken_ = false;
};

}  // namespace skerry::pg
