#include "pg/connection.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <functional>
#include <string>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg/blocking.hpp"
#include "shell/duration.hpp"

namespace skerry::pg {

namespace {

std::string trimEnd(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::atomic<int> cancelsInFlight_{0};

Error timeoutError(std::string_view what, std::chrono::nanoseconds timeout) {
  return Error(std::string(what) + " timed out after " + shell::durationText(timeout),
               ErrorKind::timeout);
}

}  // namespace

Connection::Connection(asio::any_io_executor ex, asio::thread_pool& blocking, ConnPtr conn)
    : ex_(ex), blocking_(blocking), conn_(std::move(conn)), socket_(ex) {}

Connection::~Connection() {
  releaseSocket();
}

void Connection::releaseSocket() {
  // libpq owns the descriptor: stop watching it, never close it here.
  if (socket_.is_open()) socket_.release();
}

Error Connection::connectionError(std::string_view fallback) const {
  std::string message = trimEnd(PQerrorMessage(conn_.get()));
  if (message.empty()) message = fallback;
  return Error(std::move(message), ErrorKind::closed);
}

asio::awaitable<Connection::Wait> Connection::waitSocket(
    asio::posix::stream_descriptor::wait_type type, Deadline deadline) {
  const int fd = PQsocket(conn_.get());
  if (fd < 0) {
    releaseSocket();
    co_return Wait::failed;
  }
  if (!socket_.is_open() || socket_.native_handle() != fd) {
    releaseSocket();
    boost::system::error_code ec;
    socket_.assign(fd, ec);
    if (ec) co_return Wait::failed;
  }
  asio::steady_timer timer(ex_, deadline);
  auto [order, waitError, timerError] =
      co_await asio::experimental::make_parallel_group(socket_.async_wait(type, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timerError;
  if (order[0] == 1) co_return Wait::timeout;
  co_return waitError ? Wait::failed : Wait::ready;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::connect(
    const ConnConfig& cfg, std::chrono::nanoseconds timeout, asio::thread_pool& blocking) {
  const auto ex = co_await asio::this_coro::executor;
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  const std::string connstr = cfg.connstr();
  const bool addAppName = cfg.addsApplicationName();

  // Our application_name goes first so that one in the string wins.
  std::function<PGconn*()> start = [connstr, addAppName] {
    std::array<const char*, 3> keys{"application_name", "dbname", nullptr};
    std::array<const char*, 3> values{defaultApplicationName.data(), connstr.c_str(), nullptr};
    const int skip = addAppName ? 0 : 1;
    return PQconnectStartParams(keys.data() + skip, values.data() + skip, 1);
  };
  std::function<void(PGconn * &&)> finishLate = [](PGconn*&& c) { PQfinish(c); };
  auto started = co_await runBlocking<PGconn*>(blocking, deadline, start, finishLate);
  if (!started) co_return std::unexpected(timeoutError("connect", timeout));
  if (*started == nullptr) co_return fail("out of memory allocating a connection");

  auto conn = std::make_unique<Connection>(ex, blocking, ConnPtr(*started));
  PGconn* raw = conn->native();
  // libpq prints server notices on standard error by default; the log
  // output is ours alone.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (PQstatus(raw) == CONNECTION_BAD)
    co_return std::unexpected(conn->connectionError("connect failed"));

  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED) {
      co_return std::unexpected(conn->connectionError("connect failed"));
    }
    const auto type = poll == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                                    : asio::posix::stream_descriptor::wait_write;
    const Wait w = co_await conn->waitSocket(type, deadline);
    // The socket may change between steps (another host, another address).
    conn->releaseSocket();
    if (w == Wait::timeout) co_return std::unexpected(timeoutError("connect", timeout));
    // Polling can look up the next host's name, which blocks.
    std::function<PostgresPollingStatusType()> pollStep = [raw] { return PQconnectPoll(raw); };
    std::function<void(PostgresPollingStatusType &&)> finishAfterStep =
        [raw](PostgresPollingStatusType&&) { PQfinish(raw); };
    auto step = co_await runBlocking<PostgresPollingStatusType>(blocking, deadline, pollStep,
                                                                finishAfterStep);
    if (!step) {
      // The pool still uses the handle; it frees it when the step returns.
      (void)conn->conn_.release();
      co_return std::unexpected(timeoutError("connect", timeout));
    }
    poll = *step;
  }
  if (PQsetnonblocking(raw, 1) != 0) {
    co_return std::unexpected(conn->connectionError("cannot switch to non-blocking mode"));
  }
  // Time-stamps are read as text: ISO output parses the same whatever the
  // server's or the connection string's date style.
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Deadline::duration::zero())
    co_return std::unexpected(timeoutError("connect", timeout));
  if (auto set = co_await conn->exec("SET DateStyle = ISO", left); !set) {
    if (set.error().is(ErrorKind::timeout))
      co_return std::unexpected(timeoutError("connect", timeout));
    co_return std::unexpected(std::move(set.error()));
  }
  co_return conn;
}

bool Connection::isClosed() {
  if (broken_ || PQstatus(conn_.get()) == CONNECTION_BAD || PQsocket(conn_.get()) < 0) {
    return true;
  }
  // Reading what arrived between cycles lets libpq notice a server that
  // closed the connection (terminated backend, restart).
  if (PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) {
    if (PQconsumeInput(conn_.get()) == 0) return true;
    // Nothing is expected between statements but notices; drop them.
    while (PGnotify* n = PQnotifies(conn_.get())) PQfreemem(n);
  }
  return PQstatus(conn_.get()) == CONNECTION_BAD || PQsocket(conn_.get()) < 0;
}

asio::awaitable<Result<ResultPtr>> Connection::exec(std::string_view sql,
                                                    std::chrono::nanoseconds timeout) {
  PGconn* c = conn_.get();
  if (broken_ || PQstatus(c) != CONNECTION_OK) {
    co_return std::unexpected(connectionError("connection is closed"));
  }
  if (PQtransactionStatus(c) != PQTRANS_IDLE) {
    broken_ = true;
    co_return fail("connection is busy", ErrorKind::closed);
  }
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  const std::string text(sql);
  if (PQsendQuery(c, text.c_str()) == 0) co_return std::unexpected(connectionError("send failed"));

  // Send everything that libpq buffered.
  for (;;) {
    const int flushed = PQflush(c);
    if (flushed == 0) break;
    if (flushed < 0) {
      broken_ = true;
      co_return std::unexpected(connectionError("send failed"));
    }
    const Wait w = co_await waitSocket(asio::posix::stream_descriptor::wait_write, deadline);
    if (w == Wait::timeout) {
      co_await cancelRunning(timeout);
      co_return std::unexpected(timeoutError("query", timeout));
    }
    if (w == Wait::failed || PQconsumeInput(c) == 0) {
      broken_ = true;
      co_return std::unexpected(connectionError("connection lost"));
    }
  }

  ResultPtr last;
  ResultPtr firstError;
  for (;;) {
    const Wait w = co_await waitResult(deadline);
    if (w == Wait::timeout) {
      co_await cancelRunning(timeout);
      co_return std::unexpected(timeoutError("query", timeout));
    }
    if (w == Wait::failed) {
      broken_ = true;
      co_return std::unexpected(connectionError("connection lost"));
    }
    ResultPtr r(PQgetResult(c));
    if (!r) break;
    const auto status = PQresultStatus(r.get());
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
      if (!firstError) firstError = std::move(r);
    } else {
      last = std::move(r);
    }
  }
  if (firstError) {
    std::string message = trimEnd(PQresultErrorMessage(firstError.get()));
    if (message.empty()) message = "query failed";
    co_return fail(std::move(message));
  }
  if (!last) co_return fail("query gave no result");
  co_return last;
}

asio::awaitable<Connection::Wait> Connection::waitResult(Deadline deadline) {
  PGconn* c = conn_.get();
  while (PQisBusy(c) != 0) {
    const Wait w = co_await waitSocket(asio::posix::stream_descriptor::wait_read, deadline);
    if (w != Wait::ready) co_return w;
    if (PQconsumeInput(c) == 0) co_return Wait::failed;
  }
  co_return Wait::ready;
}

asio::awaitable<void> Connection::cancelRunning(std::chrono::nanoseconds grace) {
  // The statement still runs on the server: ask it to stop, then read what
  // is left. Only a connection that comes back idle is used again.
  const Deadline deadline = std::chrono::steady_clock::now() + grace;
  std::shared_ptr<PGcancel> cancel(PQgetCancel(conn_.get()), &PQfreeCancel);
  if (cancel && cancelsInFlight_.load() < maxCancelsInFlight) {
    ++cancelsInFlight_;
    std::function<bool()> request = [cancel] {
      char err[256];
      const bool sent = PQcancel(cancel.get(), err, sizeof err) != 0;
      --cancelsInFlight_;
      return sent;
    };
    std::function<void(bool&&)> ignore = [](bool&&) {};
    co_await runBlocking<bool>(blocking_, deadline, request, ignore);
  }
  for (;;) {
    if (co_await waitResult(deadline) != Wait::ready) {
      broken_ = true;
      co_return;
    }
    ResultPtr r(PQgetResult(conn_.get()));
    if (!r) break;
  }
  if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) broken_ = true;
}

asio::awaitable<Status> Connection::ping(std::chrono::nanoseconds timeout) {
  auto r = co_await exec(";", timeout);
  if (!r) {
    if (r.error().is(ErrorKind::timeout)) co_return std::unexpected(timeoutError("ping", timeout));
    co_return std::unexpected(r.error());
  }
  if (PQresultStatus(r->get()) != PGRES_EMPTY_QUERY) co_return fail("unexpected reply to ping");
  co_return Status{};
}

Status Connection::close() {
  releaseSocket();
  conn_.reset();
  return {};
}

}  // namespace skerry::pg
