#include "pg/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg/blocking.hpp"
#include "text/ascii.hpp"
#include "text/duration.hpp"
#include "text/first_chars.hpp"

namespace skerry::pg {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<Error> stoppedError() {
  return fail("connect abandoned: stopping", ErrorKind::canceled);
}

Error timeoutError(std::string_view what, std::chrono::nanoseconds timeout) {
  return Error(std::string(what) + " timed out after " + text::durationText(timeout),
               ErrorKind::timeout);
}

// An error text from libpq or the server keeps this many characters: a
// server may send megabytes, which would fill every log line and snapshot.
constexpr std::size_t errorChars = 1000;

std::string errorText(std::string_view text, std::string_view fallback) {
  text = text::trimBytesEnd(text, text::asciiSpace);
  if (text.empty()) return std::string(fallback);
  const std::string_view kept = text::firstChars(text, errorChars);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "...";
}

// libpq takes an ErrorResponse to the startup that is longer than this for
// an old protocol's error, and keeps none of its text.
constexpr std::uint32_t libpqStartupErrorLimit = 30000;

// The severity and message of such an ErrorResponse at the head of the
// socket's unread bytes, as far as they have arrived; empty when there is
// none. Read without taking the bytes, which stay libpq's.
std::string peekLongStartupError(int fd) {
  std::array<char, 8192> buf{};
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n < 5 || buf[0] != 'E') return {};
  std::uint32_t length = 0;
  for (int i = 1; i <= 4; ++i) length = (length << 8) | static_cast<unsigned char>(buf[i]);
  if (length <= libpqStartupErrorLimit) return {};
  std::string_view rest(buf.data() + 5, static_cast<size_t>(n) - 5);
  std::string_view severity = "ERROR";
  std::string_view message;
  bool whole = false;
  while (!rest.empty() && rest.front() != '\0') {
    const char code = rest.front();
    rest.remove_prefix(1);
    const size_t end = rest.find('\0');
    const std::string_view value = rest.substr(0, end);
    if (code == 'S') severity = value;
    if (code == 'M') {
      message = value;
      whole = end != std::string_view::npos;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (message.empty()) return {};
  // The last character may have arrived in part.
  if (!whole) {
    while (!message.empty() && (static_cast<unsigned char>(message.back()) & 0xC0) == 0x80) {
      message.remove_suffix(1);
    }
    if (!message.empty()) message.remove_suffix(1);
  }
  return std::string(severity) + ":  " + std::string(message) + (whole ? "" : "...");
}

// What one statement's results come to: its first error, else its last
// result.
Result<ResultPtr> outcome(ResultPtr firstError, ResultPtr last) {
  if (firstError) {
    return fail(errorText(PQresultErrorMessage(firstError.get()), "query failed"));
  }
  if (!last) return fail("query gave no result");
  return last;
}

// The socket behind a descriptor: libpq may close one and open the next
// under the same number while it connects (another address, another host).
unsigned long socketInode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

}  // namespace

Connection::Connection(asio::any_io_executor ex, BlockingPools& blocking, ConnPtr conn,
                       StopSignal* stop)
    : ex_(ex),
      blocking_(blocking),
      conn_(std::move(conn)),
      stop_(stop),
      socket_(ex),
      deadlineTimer_(ex),
      deadline_(std::make_shared<DeadlineState>(&socket_, &deadlineTimer_)) {}

Connection::~Connection() {
  releaseSocket();
}

void Connection::releaseSocket() {
  // Our duplicate: deregistered, then closed; libpq's own stays libpq's.
  boost::system::error_code ec;
  if (socket_.is_open()) socket_.close(ec);
  watchedFd_ = -1;
  watchedInode_ = 0;
  watchesWrites_ = false;
}

bool Connection::watchSocket() {
  const int fd = PQsocket(conn_.get());
  if (fd < 0) {
    releaseSocket();
    return false;
  }
  if (socket_.is_open() && fd == watchedFd_ && (!connecting_ || socketInode(fd) == watchedInode_)) {
    return true;
  }
  releaseSocket();
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  boost::system::error_code ec;
  socket_.assign(copy, ec);
  if (ec) {
    ::close(copy);
    return false;
  }
  watchedFd_ = fd;
  watchedInode_ = socketInode(fd);
  return true;
}

void Connection::markBroken() {
  broken_ = true;
  // libpq may have closed its descriptor already; ours goes now.
  if (PQsocket(conn_.get()) < 0 || PQstatus(conn_.get()) == CONNECTION_BAD) releaseSocket();
}

Error Connection::connectionError(std::string_view fallback) const {
  return Error(errorText(PQerrorMessage(conn_.get()), fallback), ErrorKind::closed);
}

void Connection::setTimer(const std::shared_ptr<DeadlineState>& state, Deadline at) {
  state->timerAt = at;
  const std::uint64_t arming = ++state->arming;
  state->timer->expires_at(at);
  // Runs on the connection's executor, like the waits it cancels. A firing
  // that was set aside (aborted, or set again since), or that outlives the
  // connection, touches nothing.
  state->timer->async_wait(
      [weak = std::weak_ptr<DeadlineState>(state), arming](boost::system::error_code ec) {
        if (ec) return;
        auto s = weak.lock();
        if (!s || s->arming != arming) return;
        s->timerAt = Deadline::max();
        if (s->current == Deadline::max()) return;
        if (Clock::now() < s->current) {
          setTimer(s, s->current);
          return;
        }
        boost::system::error_code ignored;
        s->socket->cancel(ignored);
      });
}

void Connection::armDeadline(Deadline deadline) {
  deadline_->current = deadline;
  if (deadline < deadline_->timerAt) setTimer(deadline_, deadline);
}

void Connection::disarmDeadline() {
  deadline_->current = Deadline::max();
}

asio::awaitable<Connection::Wait> Connection::waitSocket(
    asio::posix::stream_descriptor::wait_type type, Deadline deadline) {
  const bool write = type == asio::posix::stream_descriptor::wait_write;
  if (watchesWrites_ && !write) releaseSocket();
  if (!watchSocket()) co_return Wait::failed;
  watchesWrites_ = watchesWrites_ || write;
  // The timer cancels only a wait that is pending when it fires.
  if (Clock::now() >= deadline) co_return Wait::timeout;
  if (stopped(stop_)) co_return Wait::failed;
  StopSignal::Watch watch(stop_, [this] {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  });
  auto [ec] = co_await socket_.async_wait(type, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) {
    co_return Clock::now() >= deadline ? Wait::timeout : Wait::failed;
  }
  co_return ec ? Wait::failed : Wait::ready;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::connect(
    const ConnConfig& cfg, std::chrono::nanoseconds timeout, BlockingPools& blocking,
    StopSignal* stop) {
  const auto ex = co_await asio::this_coro::executor;
  const Deadline deadline = Clock::now() + timeout;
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
  auto started =
      co_await runBlocking<PGconn*>(blocking.connects, deadline, start, finishLate, stop);
  if (!started) {
    if (stopped(stop)) co_return stoppedError();
    co_return std::unexpected(timeoutError("connect", timeout));
  }
  if (*started == nullptr) co_return fail("out of memory allocating a connection");

  auto conn = std::make_unique<Connection>(ex, blocking, ConnPtr(*started), stop);
  conn->connecting_ = true;
  PGconn* raw = conn->native();
  // libpq prints server notices on standard error by default; the log
  // output is ours alone.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (PQstatus(raw) == CONNECTION_BAD)
    co_return std::unexpected(conn->connectionError("connect failed"));

  conn->armDeadline(deadline);
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  std::string lostError;  // what libpq drops of a long error to the startup
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED) {
      if (lostError.empty()) co_return std::unexpected(conn->connectionError("connect failed"));
      const std::string failed(text::trimBytesEnd(PQerrorMessage(raw), text::asciiSpace));
      co_return fail(errorText(failed + " " + lostError, "connect failed"), ErrorKind::closed);
    }
    const auto type = poll == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                                    : asio::posix::stream_descriptor::wait_write;
    const Wait w = co_await conn->waitSocket(type, deadline);
    if (w == Wait::timeout) co_return std::unexpected(timeoutError("connect", timeout));
    // Not yet handed to the pool, the connection is freed here.
    if (stopped(stop)) co_return stoppedError();
    if (poll == PGRES_POLLING_READING && PQstatus(raw) == CONNECTION_AWAITING_RESPONSE) {
      if (auto lost = peekLongStartupError(PQsocket(raw)); !lost.empty()) {
        lostError = std::move(lost);
      }
    }
    // Polling can look up the next host's name, which blocks.
    std::function<PostgresPollingStatusType()> pollStep = [raw] { return PQconnectPoll(raw); };
    std::function<void(PostgresPollingStatusType &&)> finishAfterStep =
        [raw](PostgresPollingStatusType&&) { PQfinish(raw); };
    auto step = co_await runBlocking<PostgresPollingStatusType>(blocking.connects, deadline,
                                                                pollStep, finishAfterStep, stop);
    if (!step) {
      // The pool still uses the handle; it frees it when the step returns.
      conn->releaseSocket();
      (void)conn->conn_.release();
      if (stopped(stop)) co_return stoppedError();
      co_return std::unexpected(timeoutError("connect", timeout));
    }
    poll = *step;
  }
  // From here libpq keeps its socket until it closes it.
  conn->connecting_ = false;
  if (!conn->watchSocket()) co_return std::unexpected(conn->connectionError("connect failed"));
  if (PQsetnonblocking(raw, 1) != 0) {
    co_return std::unexpected(conn->connectionError("cannot switch to non-blocking mode"));
  }
  // Time-stamps are read as text: ISO output parses the same whatever the
  // server's or the connection string's date style.
  auto set = co_await conn->execUntil("SET DateStyle = ISO", deadline, OnTimeout::drop);
  if (stopped(stop)) co_return stoppedError();
  if (!set) {
    if (set.error().is(ErrorKind::timeout))
      co_return std::unexpected(timeoutError("connect", timeout));
    co_return std::unexpected(std::move(set.error()));
  }
  co_return conn;
}

bool Connection::isClosed() {
  if (broken_ || PQstatus(conn_.get()) == CONNECTION_BAD || PQsocket(conn_.get()) < 0) {
    releaseSocket();
    return true;
  }
  // Reading what arrived between cycles lets libpq notice a server that
  // closed the connection (terminated backend, restart).
  if (PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) {
    if (PQconsumeInput(conn_.get()) == 0) {
      markBroken();
      return true;
    }
    // Nothing is expected between statements but notices; drop them.
    while (PGnotify* n = PQnotifies(conn_.get())) PQfreemem(n);
  }
  if (PQstatus(conn_.get()) == CONNECTION_BAD || PQsocket(conn_.get()) < 0) {
    markBroken();
    return true;
  }
  return false;
}

asio::awaitable<Result<ResultPtr>> Connection::exec(std::string_view sql,
                                                    std::chrono::nanoseconds timeout) {
  const Deadline deadline = Clock::now() + timeout;
  // No co_await inside a conditional expression: g++ 12 destroys its
  // temporaries twice.
  std::optional<Result<ResultPtr>> outcome;
  if (!batch_.empty()) outcome = co_await takeBatched(sql, deadline);
  if (!outcome) outcome = co_await execUntil(sql, deadline, OnTimeout::cancel);
  Result<ResultPtr> r = std::move(*outcome);
  if (!r && r.error().is(ErrorKind::timeout))
    co_return std::unexpected(timeoutError("query", timeout));
  co_return r;
}

asio::awaitable<Status> Connection::sendBatch(std::span<const std::string_view> statements,
                                              std::chrono::nanoseconds timeout) {
  if (broken_ || PQstatus(conn_.get()) != CONNECTION_OK) {
    co_return std::unexpected(connectionError("connection is closed"));
  }
  const Deadline deadline = Clock::now() + timeout;
  armDeadline(deadline);
  if (batchRunning_ && !co_await finishBatch(deadline)) {
    co_return std::unexpected(timeoutError("query", timeout));
  }
  batch_.clear();
  if (batchMessages_.size() > 1)
    batchMessages_.erase(batchMessages_.begin(), batchMessages_.end() - 1);
  auto sent = co_await startBatch(statements, deadline);
  disarmDeadline();
  if (!sent && sent.error().is(ErrorKind::timeout)) {
    // A server that takes no statements is not worth a cancel.
    markBroken();
    co_return std::unexpected(timeoutError("query", timeout));
  }
  co_return sent;
}

asio::awaitable<Status> Connection::startBatch(std::span<const std::string_view> statements,
                                               Deadline deadline) {
  PGconn* c = conn_.get();
  if (statements.empty()) co_return Status{};
  if (PQtransactionStatus(c) != PQTRANS_IDLE) {
    markBroken();
    co_return fail("connection is busy", ErrorKind::closed);
  }
  // Cycle after cycle the same statements come: the last message is sent
  // again as it is, with no look-up and no copy.
  if (batchMessages_.empty() ||
      !std::ranges::equal(statements, batchMessages_.back()->statements)) {
    if (batch_.empty()) batchMessages_.clear();
    batchMessages_.push_back(sharedBatch(statements));
  }
  const BatchMessage& message = *batchMessages_.back();
  for (const auto& text : message.statements) batch_.push_back({text, nullptr, false});
  if (PQsendQuery(c, message.text.c_str()) == 0) {
    markBroken();
    co_return std::unexpected(connectionError("send failed"));
  }
  batchRunning_ = true;
  co_return co_await flushUntil(deadline);
}

asio::awaitable<Status> Connection::readBatched(Deadline deadline) {
  PGconn* c = conn_.get();
  const auto next =
      std::find_if(batch_.begin(), batch_.end(), [](const Batched& b) { return !b.done; });
  if (next == batch_.end()) {
    markBroken();
    co_return fail("batch out of step", ErrorKind::closed);
  }
  const Wait w = co_await waitResult(deadline);
  if (w == Wait::timeout) co_return fail("timed out", ErrorKind::timeout);
  if (w == Wait::failed) {
    markBroken();
    co_return std::unexpected(connectionError("connection lost"));
  }
  next->result.reset(PQgetResult(c));
  next->done = true;
  if (!next->result) {
    markBroken();
    co_return fail("batch out of step", ErrorKind::closed);
  }
  const auto status = PQresultStatus(next->result.get());
  const bool failed = status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE;
  const bool last = std::next(next) == batch_.end();
  if (!failed && !last) co_return Status{};

  // The message ends here: after its last statement, or at one that failed.
  for (;;) {
    if (co_await waitResult(deadline) != Wait::ready) {
      markBroken();
      co_return std::unexpected(connectionError("connection lost"));
    }
    ResultPtr r(PQgetResult(c));
    if (!r) break;
  }
  batchRunning_ = false;
  if (PQstatus(c) == CONNECTION_BAD) {
    markBroken();
    co_return std::unexpected(connectionError("connection lost"));
  }
  if (last) co_return Status{};
  // The server skipped the statements after the failed one.
  std::vector<std::string_view> rest;
  for (auto at = std::next(next); at != batch_.end(); ++at) rest.push_back(at->text);
  batch_.erase(std::next(next), batch_.end());
  co_return co_await startBatch(rest, deadline);
}

asio::awaitable<Status> Connection::finishBatch(Deadline deadline) {
  while (batchRunning_) {
    if (auto read = co_await readBatched(deadline); !read) co_return read;
  }
  co_return Status{};
}

asio::awaitable<std::optional<Result<ResultPtr>>> Connection::takeBatched(std::string_view sql,
                                                                          Deadline deadline) {
  armDeadline(deadline);
  for (;;) {
    const auto at = std::find_if(batch_.begin(), batch_.end(),
                                 [sql](const Batched& b) { return b.text == sql; });
    Status read;
    if (at == batch_.end()) {
      // Not in the batch: the results still to come are kept for the
      // statements that are, and this one goes on its own.
      read = co_await finishBatch(deadline);
      if (read) co_return std::nullopt;
    } else if (at->done) {
      // Those before it were not asked for in this cycle.
      ResultPtr r = std::move(at->result);
      batch_.erase(batch_.begin(), std::next(at));
      disarmDeadline();
      const auto status = PQresultStatus(r.get());
      if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
        // An error that points into the text would show the whole message
        // around it: the statement runs again on its own, for the error as
        // it reads alone.
        if (PQresultErrorField(r.get(), PG_DIAG_STATEMENT_POSITION) != nullptr) {
          co_return std::nullopt;
        }
        co_return outcome(std::move(r), nullptr);
      }
      co_return outcome(nullptr, std::move(r));
    } else {
      read = co_await readBatched(deadline);
      if (read) continue;
    }
    if (read.error().is(ErrorKind::timeout)) {
      // The cancel ends the message; what it would have given is lost.
      co_await cancelRunning(deadline + cancelGrace);
    }
    // Otherwise the connection is lost.
    batchRunning_ = false;
    batch_.clear();
    co_return std::unexpected(std::move(read.error()));
  }
}

asio::awaitable<Result<ResultPtr>> Connection::execUntil(std::string_view sql, Deadline deadline,
                                                         OnTimeout onTimeout) {
  PGconn* c = conn_.get();
  if (broken_ || PQstatus(c) != CONNECTION_OK) {
    co_return std::unexpected(connectionError("connection is closed"));
  }
  if (PQpipelineStatus(c) != PQ_PIPELINE_OFF) {
    armDeadline(deadline);
    if (!co_await drainAhead(deadline)) co_return fail("timed out", ErrorKind::timeout);
  }
  if (batchRunning_) {
    armDeadline(deadline);
    if (auto read = co_await finishBatch(deadline); !read) {
      if (read.error().is(ErrorKind::timeout)) markBroken();
      co_return std::unexpected(std::move(read.error()));
    }
  }
  if (PQtransactionStatus(c) != PQTRANS_IDLE) {
    markBroken();
    co_return fail("connection is busy", ErrorKind::closed);
  }
  const std::string text(sql);
  if (PQsendQuery(c, text.c_str()) == 0) {
    markBroken();
    co_return std::unexpected(connectionError("send failed"));
  }
  armDeadline(deadline);
  if (auto sent = co_await flushUntil(deadline); !sent) {
    if (sent.error().is(ErrorKind::timeout)) co_await afterTimeout(deadline, onTimeout);
    co_return std::unexpected(std::move(sent.error()));
  }

  ResultPtr last;
  ResultPtr firstError;
  for (;;) {
    const Wait w = co_await waitResult(deadline);
    if (w == Wait::timeout) {
      co_await afterTimeout(deadline, onTimeout);
      co_return fail("timed out", ErrorKind::timeout);
    }
    if (w == Wait::failed) {
      markBroken();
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
  disarmDeadline();
  if (PQstatus(c) == CONNECTION_BAD) markBroken();
  co_return outcome(std::move(firstError), std::move(last));
}

asio::awaitable<Status> Connection::flushUntil(Deadline deadline) {
  PGconn* c = conn_.get();
  for (;;) {
    const int flushed = PQflush(c);
    if (flushed == 0) co_return Status{};
    if (flushed < 0) {
      markBroken();
      co_return std::unexpected(connectionError("send failed"));
    }
    const Wait w = co_await waitSocket(asio::posix::stream_descriptor::wait_write, deadline);
    if (w == Wait::timeout) co_return fail("timed out", ErrorKind::timeout);
    if (w == Wait::failed || PQconsumeInput(c) == 0) {
      markBroken();
      co_return std::unexpected(connectionError("connection lost"));
    }
  }
}

Status Connection::queueAhead(std::string_view text) {
  PGconn* c = conn_.get();
  if (PQpipelineStatus(c) == PQ_PIPELINE_OFF) {
    if (PQtransactionStatus(c) != PQTRANS_IDLE) {
      markBroken();
      return fail("connection is busy", ErrorKind::closed);
    }
    if (PQenterPipelineMode(c) == 0) {
      markBroken();
      return std::unexpected(connectionError("cannot enter pipeline mode"));
    }
  }
  auto at = prepared_.find(text);
  if (at == prepared_.end()) {
    at = prepared_
             .emplace(std::string(text), Statement{"skerry_" + std::to_string(++statementsNamed_)})
             .first;
  }
  const bool fresh = !at->second.prepared;
  // Counted as prepared from here: a Prepare that fails says so when read.
  at->second.prepared = true;
  const char* name = at->second.name.c_str();
  const std::string& key = at->first;
  // The Prepare shares the Execute's segment: when it fails, the Execute
  // reports it, and the next segment is not touched.
  if ((fresh && PQsendPrepare(c, name, key.c_str(), 0, nullptr) == 0) ||
      PQsendQueryPrepared(c, name, 0, nullptr, nullptr, nullptr, 0) == 0 ||
      PQpipelineSync(c) == 0) {
    markBroken();
    return std::unexpected(connectionError("send failed"));
  }
  ++syncsAhead_;
  ahead_.push_back({key, fresh});
  return {};
}

void Connection::forget(std::string_view text) {
  if (auto at = prepared_.find(text); at != prepared_.end()) at->second.prepared = false;
}

asio::awaitable<Status> Connection::sendAhead(std::span<const std::string_view> statements,
                                              std::chrono::nanoseconds timeout) {
  if (broken_ || PQstatus(conn_.get()) != CONNECTION_OK) {
    co_return std::unexpected(connectionError("connection is closed"));
  }
  const Deadline deadline = Clock::now() + timeout;
  armDeadline(deadline);
  if (!ahead_.empty() && !co_await drainAhead(deadline)) {
    co_return std::unexpected(timeoutError("query", timeout));
  }
  for (const auto& text : statements) {
    if (auto queued = queueAhead(text); !queued) co_return queued;
  }
  auto sent = co_await flushUntil(deadline);
  disarmDeadline();
  if (!sent && sent.error().is(ErrorKind::timeout)) {
    // A server that takes no statements is not worth a cancel.
    markBroken();
    co_return std::unexpected(timeoutError("query", timeout));
  }
  co_return sent;
}

asio::awaitable<Result<ResultPtr>> Connection::readSegment(Deadline deadline,
                                                           bool& statementMissing) {
  PGconn* c = conn_.get();
  const Ahead entry = std::move(ahead_.front());
  ahead_.pop_front();
  // One segment: the Prepare's results when it was sent, a null, the
  // Execute's results, a null, and the sync point.
  int command = entry.withPrepare ? 0 : 1;
  bool inCommand = false;
  int nullsInARow = 0;
  ResultPtr last;
  ResultPtr firstError;
  for (;;) {
    const Wait w = co_await waitResult(deadline);
    if (w == Wait::timeout) co_return fail("timed out", ErrorKind::timeout);
    if (w == Wait::failed) {
      markBroken();
      co_return std::unexpected(connectionError("connection lost"));
    }
    ResultPtr r(PQgetResult(c));
    if (!r) {
      if (inCommand) ++command;
      inCommand = false;
      if (++nullsInARow > 2) {
        markBroken();
        co_return fail("pipeline out of step", ErrorKind::closed);
      }
      continue;
    }
    nullsInARow = 0;
    const auto status = PQresultStatus(r.get());
    if (status == PGRES_PIPELINE_SYNC) {
      --syncsAhead_;
      break;
    }
    inCommand = true;
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
      // A Prepare that failed leaves no statement behind.
      if (command == 0) forget(entry.text);
      if (!firstError) firstError = std::move(r);
    } else if (command == 1 && status != PGRES_PIPELINE_ABORTED) {
      last = std::move(r);
    }
  }
  if (PQstatus(c) == CONNECTION_BAD) markBroken();
  if (firstError) {
    const char* state = PQresultErrorField(firstError.get(), PG_DIAG_SQLSTATE);
    // invalid_sql_statement_name: gone with a DEALLOCATE or DISCARD.
    if (state != nullptr && std::string_view(state) == "26000") {
      forget(entry.text);
      statementMissing = true;
    }
  }
  co_return outcome(std::move(firstError), std::move(last));
}

asio::awaitable<bool> Connection::drainAhead(Deadline deadline) {
  PGconn* c = conn_.get();
  int nullsInARow = 0;
  while (syncsAhead_ > 0) {
    if (co_await waitResult(deadline) != Wait::ready) {
      markBroken();
      co_return false;
    }
    ResultPtr r(PQgetResult(c));
    if (!r) {
      if (++nullsInARow > 2) {
        markBroken();
        co_return false;
      }
      continue;
    }
    nullsInARow = 0;
    if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) --syncsAhead_;
  }
  ahead_.clear();
  if (PQpipelineStatus(c) != PQ_PIPELINE_OFF && PQexitPipelineMode(c) == 0) {
    markBroken();
    co_return false;
  }
  co_return true;
}

asio::awaitable<Result<ResultPtr>> Connection::execPrepared(std::string_view sql,
                                                            std::chrono::nanoseconds timeout) {
  bool statementMissing = false;
  auto r = co_await execPreparedOnce(sql, Clock::now() + timeout, statementMissing);
  // Prepared once more, in a time of its own: the first try found the
  // statement gone, which costs a round trip, not the time-out.
  if (!r && statementMissing) {
    statementMissing = false;
    r = co_await execPreparedOnce(sql, Clock::now() + timeout, statementMissing);
  }
  if (!r && r.error().is(ErrorKind::timeout)) {
    co_return std::unexpected(timeoutError("query", timeout));
  }
  co_return r;
}

asio::awaitable<Result<ResultPtr>> Connection::execPreparedOnce(std::string_view sql,
                                                                Deadline deadline,
                                                                bool& statementMissing) {
  PGconn* c = conn_.get();
  if (broken_ || PQstatus(c) != CONNECTION_OK) {
    co_return std::unexpected(connectionError("connection is closed"));
  }
  armDeadline(deadline);
  const auto at =
      std::find_if(ahead_.begin(), ahead_.end(), [sql](const Ahead& a) { return a.text == sql; });
  if (at == ahead_.end()) {
    // Not sent ahead: what was is of no use to this cycle any more.
    if (syncsAhead_ > 0 && !co_await drainAhead(deadline)) {
      co_return fail("timed out", ErrorKind::timeout);
    }
    if (auto queued = queueAhead(sql); !queued) co_return std::unexpected(queued.error());
    if (auto sent = co_await flushUntil(deadline); !sent) {
      if (sent.error().is(ErrorKind::timeout)) co_await afterTimeout(deadline, OnTimeout::cancel);
      co_return std::unexpected(std::move(sent.error()));
    }
  } else {
    for (auto skip = at - ahead_.begin(); skip > 0; --skip) {
      bool ignored = false;
      auto skipped = co_await readSegment(deadline, ignored);
      if (!skipped && skipped.error().is(ErrorKind::timeout)) {
        co_await afterTimeout(deadline, OnTimeout::cancel);
        co_return std::unexpected(std::move(skipped.error()));
      }
      if (broken_) co_return std::unexpected(connectionError("connection lost"));
    }
  }
  auto r = co_await readSegment(deadline, statementMissing);
  if (!r && r.error().is(ErrorKind::timeout)) {
    co_await afterTimeout(deadline, OnTimeout::cancel);
    co_return r;
  }
  if (ahead_.empty() && !broken_ && PQexitPipelineMode(c) == 0) markBroken();
  disarmDeadline();
  co_return r;
}

asio::awaitable<void> Connection::settle(std::chrono::nanoseconds timeout) {
  if (broken_ || !conn_) co_return;
  const Deadline deadline = Clock::now() + timeout;
  if (batchRunning_) {
    armDeadline(deadline);
    // Results nobody asked for: a statement that hangs is not worth a
    // cancel, the connection is dropped.
    if (auto read = co_await finishBatch(deadline); !read && !broken_) markBroken();
    disarmDeadline();
  }
  batch_.clear();
  if (ahead_.empty() && PQpipelineStatus(conn_.get()) == PQ_PIPELINE_OFF) co_return;
  armDeadline(deadline);
  if (!co_await drainAhead(deadline)) co_return;
  disarmDeadline();
}

asio::awaitable<void> Connection::afterTimeout(Deadline deadline, OnTimeout onTimeout) {
  if (onTimeout == OnTimeout::cancel) {
    co_await cancelRunning(deadline + cancelGrace);
  } else {
    markBroken();
  }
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

asio::awaitable<void> Connection::cancelRunning(Deadline deadline) {
  // The statement still runs on the server: ask it to stop, then read what
  // is left, all within the grace. Only a connection that comes back idle
  // is used again.
  armDeadline(deadline);
  std::shared_ptr<PGcancel> cancel(PQgetCancel(conn_.get()), &PQfreeCancel);
  if (cancel) {
    std::function<bool()> request = [cancel] {
      std::array<char, 256> err{};
      return PQcancel(cancel.get(), err.data(), static_cast<int>(err.size())) != 0;
    };
    std::function<void(bool&&)> ignore = [](bool&&) {};
    // Refused when every cancel thread is taken: the drain below then
    // decides, and a connection that stays busy is dropped.
    co_await runBlocking<bool>(blocking_.cancels, deadline, request, ignore);
  }
  if (PQpipelineStatus(conn_.get()) != PQ_PIPELINE_OFF) {
    // The statements sent ahead still run, each after the cancelled one.
    if (!co_await drainAhead(deadline)) co_return;
  } else {
    for (;;) {
      if (co_await waitResult(deadline) != Wait::ready) {
        markBroken();
        co_return;
      }
      ResultPtr r(PQgetResult(conn_.get()));
      if (!r) break;
    }
  }
  disarmDeadline();
  if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) markBroken();
}

asio::awaitable<Status> Connection::ping(std::chrono::nanoseconds timeout) {
  auto r = co_await execUntil(";", Clock::now() + timeout, OnTimeout::drop);
  if (!r) {
    if (r.error().is(ErrorKind::timeout)) co_return std::unexpected(timeoutError("ping", timeout));
    co_return std::unexpected(r.error());
  }
  if (PQresultStatus(r->get()) != PGRES_EMPTY_QUERY) co_return fail("unexpected reply to ping");
  co_return Status{};
}

Status Connection::close() {
  // The server would notice a closed socket only when the statement writes.
  if (conn_ && PQtransactionStatus(conn_.get()) == PQTRANS_ACTIVE) {
    std::shared_ptr<PGcancel> cancel(PQgetCancel(conn_.get()), &PQfreeCancel);
    if (cancel) {
      (void)blocking_.cancels.post([cancel] {
        std::array<char, 256> err{};
        (void)PQcancel(cancel.get(), err.data(), static_cast<int>(err.size()));
      });
    }
  }
  batch_.clear();
  batchRunning_ = false;
  releaseSocket();
  disarmDeadline();
  deadlineTimer_.cancel();
  conn_.reset();
  return {};
}

}  // namespace skerry::pg
