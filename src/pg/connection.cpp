/*
 * Runs SQL statements over one libpq connection as coroutines, under deadlines computed from the
 * caller's time-out. A plain statement passes through three steps: results still due from earlier
 * sends are read, the text is sent, and the reply is read to its end. Statements can also be sent
 * before their results are wanted, as a batch or through the pipeline. These paths share one
 * `PGconn`, which carries one conversation at a time, so what one left unread must be consumed
 * before another sends. Steps below the public calls report a bare time-out, which the callers
 * reword with the full duration.
 */
#include "pg/connection.hpp"

#include <string>

#include "pg/errors.hpp"

namespace skerry::pg {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Connection::Connection(asio::any_io_executor ex, BlockingPools& blocking, ConnPtr conn,
                       StopSignal* stop)
    : link_(ex, blocking, std::move(conn), stop) {}

// One deadline covers both attempts: with a time-out of 5 s, a look in the batch that takes 2 s
// leaves 3 s for sending the statement itself.
asio::awaitable<Result<ResultPtr>> Connection::exec(std::string_view sql,
                                                    std::chrono::nanoseconds timeout) {
  const Deadline deadline = Clock::now() + timeout;
  // No co_await inside a condition or a conditional expression: g++ 12
  // destroys its temporaries twice, and may resume a finished frame.
  std::optional<Result<ResultPtr>> outcome;
  // A batched statement that failed is an outcome too, so it is not sent a second time; only an
  // empty optional leads to the ordinary path.
  if (!batch_.empty()) outcome = co_await takeBatched(sql, deadline);
  if (!outcome) outcome = co_await execUntil(sql, deadline, OnTimeout::cancel);
  Result<ResultPtr> r = std::move(*outcome);
  if (!r && r.error().is(ErrorKind::timeout))
    co_return std::unexpected(timeoutError("query", timeout));
  co_return r;
}

asio::awaitable<std::optional<Result<ResultPtr>>> Connection::takeBatched(std::string_view sql,
                                                                          Deadline deadline) {
  auto taken = co_await batch_.take(sql, deadline);
  // Two layers are tested: whether the batch had an outcome for this statement, then whether that
  // outcome is an error. The deadline has already passed here, so the cancel gets `cancelGrace` on
  // top of it.
  if (taken && !*taken && taken->error().is(ErrorKind::timeout)) {
    // The cancel ends the message; what it would have given is lost.
    co_await pipeline_.cancelRunning(deadline + cancelGrace);
  }
  co_return taken;
}

// Returns once the statements are sent, without their results; `exec` picks those up later, and
// `settle` reads what nobody asked for.
asio::awaitable<Status> Connection::sendBatch(std::span<const std::string_view> statements,
                                              std::chrono::nanoseconds timeout) {
  if (!link_.usable()) co_return std::unexpected(link_.connectionError("connection is closed"));
  const Deadline deadline = Clock::now() + timeout;
  link_.armDeadline(deadline);
  if (batch_.running()) {
    const auto finished = co_await batch_.finish(deadline);
    if (!finished) co_return std::unexpected(timeoutError("query", timeout));
  }
  auto sent = co_await batch_.send(statements, deadline);
  // The deadline covered the sending only. The results are read later, under the deadline of the
  // call that reads them.
  link_.disarmDeadline();
  if (!sent && sent.error().is(ErrorKind::timeout)) {
    // A server that takes no statements is not worth a cancel.
    link_.markBroken();
    co_return std::unexpected(timeoutError("query", timeout));
  }
  co_return sent;
}

asio::awaitable<Status> Connection::sendAhead(std::span<const std::string_view> statements,
                                              std::chrono::nanoseconds timeout) {
  if (!link_.usable()) co_return std::unexpected(link_.connectionError("connection is closed"));
  const Deadline deadline = Clock::now() + timeout;
  link_.armDeadline(deadline);
  if (!pipeline_.empty()) {
    const bool drained = co_await pipeline_.drain(deadline);
    if (!drained) co_return std::unexpected(timeoutError("query", timeout));
  }
  auto sent = co_await pipeline_.send(statements, deadline);
  if (!sent && sent.error().is(ErrorKind::timeout)) {
    // A server that takes no statements is not worth a cancel.
    link_.markBroken();
    co_return std::unexpected(timeoutError("query", timeout));
  }
  co_return sent;
}

// Tries at most twice, and only a missing statement earns the second try. With a time-out of 5 s
// the call can therefore last close to 10 s.
asio::awaitable<Result<ResultPtr>> Connection::execPrepared(std::string_view sql,
                                                            std::chrono::nanoseconds timeout) {
  bool statementMissing = false;
  auto r = co_await pipeline_.exec(sql, Clock::now() + timeout, statementMissing);
  // Prepared once more, in a time of its own: the first try found the
  // statement gone, which costs a round trip, not the time-out.
  if (!r && statementMissing) {
    statementMissing = false;
    r = co_await pipeline_.exec(sql, Clock::now() + timeout, statementMissing);
  }
  if (!r && r.error().is(ErrorKind::timeout)) {
    co_return std::unexpected(timeoutError("query", timeout));
  }
  co_return r;
}

asio::awaitable<void> Connection::settle(std::chrono::nanoseconds timeout) {
  if (link_.broken() || !link_.native()) co_return;
  const Deadline deadline = Clock::now() + timeout;
  if (batch_.running()) {
    link_.armDeadline(deadline);
    // Results nobody asked for: a statement that hangs is not worth a
    // cancel, the connection is dropped.
    if (auto read = co_await batch_.finish(deadline); !read && !link_.broken()) link_.markBroken();
    link_.disarmDeadline();
  }
  batch_.dropEntries();
  if (!pipeline_.active()) co_return;
  link_.armDeadline(deadline);
  const bool drained = co_await pipeline_.drain(deadline);
  if (drained) link_.disarmDeadline();
}

// `onTimeout` governs time-outs while sending and reading; the readiness step deals with its own,
// since what runs then is earlier work and not this statement.
asio::awaitable<Result<ResultPtr>> Connection::execUntil(std::string_view sql, Deadline deadline,
                                                         OnTimeout onTimeout) {
  if (auto ready = co_await readyForStatement(deadline); !ready) {
    co_return std::unexpected(std::move(ready.error()));
  }
  if (auto sent = co_await sendStatement(sql, deadline, onTimeout); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return co_await readStatement(deadline, onTimeout);
}

// Reads what was sent ahead or batched, so that the connection is idle.
asio::awaitable<Status> Connection::readyForStatement(Deadline deadline) {
  if (!link_.usable()) co_return std::unexpected(link_.connectionError("connection is closed"));
  if (PQpipelineStatus(native()) != PQ_PIPELINE_OFF) {
    link_.armDeadline(deadline);
    const bool drained = co_await pipeline_.drain(deadline);
    if (!drained) co_return timedOut();
  }
  if (batch_.running()) {
    link_.armDeadline(deadline);
    if (auto read = co_await batch_.finish(deadline); !read) {
      // Results left unread would be taken for the next statement's reply, so the connection
      // cannot be used further.
      if (read.error().is(ErrorKind::timeout)) link_.markBroken();
      co_return read;
    }
  }
  // Idle means no command running and no transaction open. After a `BEGIN` the status is
  // `PQTRANS_INTRANS`, so the next statement is refused here and the connection dropped.
  if (PQtransactionStatus(native()) != PQTRANS_IDLE) {
    link_.markBroken();
    co_return fail("connection is busy", ErrorKind::closed);
  }
  co_return Status{};
}

asio::awaitable<Status> Connection::sendStatement(std::string_view sql, Deadline deadline,
                                                  OnTimeout onTimeout) {
  // libpq needs a terminated string, which a view does not promise.
  const std::string text(sql);
  if (PQsendQuery(native(), text.c_str()) == 0) {
    link_.markBroken();
    co_return std::unexpected(link_.connectionError("send failed"));
  }
  link_.armDeadline(deadline);
  // On a non-blocking connection `PQsendQuery` may leave part of the text in libpq's buffer, so
  // the send is complete only after the flush.
  auto sent = co_await link_.flushUntil(deadline);
  if (!sent && sent.error().is(ErrorKind::timeout)) co_await afterTimeout(deadline, onTimeout);
  co_return sent;
}

// One text may hold several statements and so give several results. For `SELECT 1; SELECT 2` the
// second result is the one kept; for `SELECT 1; SELECT 1/0` the first result and the error both
// reach `outcome`.
asio::awaitable<Result<ResultPtr>> Connection::readStatement(Deadline deadline,
                                                             OnTimeout onTimeout) {
  ResultPtr last;
  ResultPtr firstError;
  for (;;) {
    const Link::Wait w = co_await link_.waitResult(deadline);
    if (w == Link::Wait::timeout) {
      co_await afterTimeout(deadline, onTimeout);
      co_return timedOut();
    }
    if (w == Link::Wait::failed) co_return link_.lost();
    ResultPtr r(PQgetResult(native()));
    // Null marks the end of the reply. Stopping earlier, at the first error say, would leave the
    // connection busy and `readyForStatement` would refuse the next statement.
    if (!r) break;
    if (!isFailure(r.get())) {
      last = std::move(r);
    } else if (!firstError) {
      firstError = std::move(r);
    }
  }
  link_.disarmDeadline();
  // A connection lost during the reply can show up as an error result followed by null, which ends
  // the loop normally; the status tells it apart from a failed statement.
  if (PQstatus(native()) == CONNECTION_BAD) link_.markBroken();
  co_return outcome(std::move(firstError), std::move(last));
}

asio::awaitable<void> Connection::afterTimeout(Deadline deadline, OnTimeout onTimeout) {
  if (onTimeout == OnTimeout::cancel) {
    co_await pipeline_.cancelRunning(deadline + cancelGrace);
  } else {
    link_.markBroken();
  }
}

// The text holds no statement, so the server answers with an empty-query result: a full round trip
// that executes nothing. Earlier results still due are read first, within the same time-out.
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
  batch_.clear();
  link_.close();
  return {};
}

}  // namespace skerry::pg
