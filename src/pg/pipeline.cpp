/*
 * Runs SQL texts as named prepared statements in libpq's pipeline mode, so that several can be
 * sent before their results are read. Sending queues each text as one segment (a Prepare when
 * needed, an Execute, a sync point); exec then reads away the segments before its text and returns
 * that text's outcome, or drains everything and sends the text now. Results arrive in sending
 * order, so ahead_ and syncsAhead_ must keep step with what libpq was given. When that step is
 * lost or a drain fails, the link is marked broken.
 */
#include "pg/pipeline.hpp"

#include <algorithm>

#include "pg/errors.hpp"

namespace skerry::pg {

namespace {

// invalid_sql_statement_name: gone with a DEALLOCATE or DISCARD.
bool isMissingStatement(const PGresult* error) {
  const char* state = PQresultErrorField(error, PG_DIAG_SQLSTATE);
  return state != nullptr && std::string_view(state) == "26000";
}

bool isTimeout(const Status& s) {
  return !s && s.error().is(ErrorKind::timeout);
}

}  // namespace

// What one segment's results come to, read one by one: the Prepare's
// results when it was sent, a null, the Execute's results, a null, and the
// sync point.
struct Pipeline::Segment {
  // Command 0 is the Prepare and 1 the Execute. With a Prepare, a good segment reads: result, null
  // (0 becomes 1), result kept in `last`, null (1 becomes 2), sync.
  explicit Segment(bool withPrepare) : command(withPrepare ? 0 : 1) {}

  // False when nulls come in a row where results belong.
  bool onNull() {
    // Only a null that closes a command moves the count; one that comes before any result leaves
    // it alone. The third null in a row gives false.
    if (inCommand) ++command;
    inCommand = false;
    return ++nullsInARow <= 2;
  }
  // True when `r` is the error of the segment's Prepare.
  bool onResult(ResultPtr r) {
    nullsInARow = 0;
    inCommand = true;
    const bool prepareFailed = command == 0 && isFailure(r.get());
    // After a failed Prepare the Execute yields PGRES_PIPELINE_ABORTED, which is kept neither as
    // result nor as error, so the Prepare's own message is what gets reported.
    if (isFailure(r.get())) {
      if (!firstError) firstError = std::move(r);
    } else if (command == 1 && PQresultStatus(r.get()) != PGRES_PIPELINE_ABORTED) {
      last = std::move(r);
    }
    return prepareFailed;
  }

  int command;
  bool inCommand = false;
  int nullsInARow = 0;
  ResultPtr last;
  ResultPtr firstError;
};

bool Pipeline::active() const {
  return !ahead_.empty() || PQpipelineStatus(link_.native()) != PQ_PIPELINE_OFF;
}

// Expects the caller to have armed the link's deadline: the flush checks the time only around a
// wait, and the timer is what ends a pending one. A time-out returns without cancelling, with the
// queued segments still counted.
asio::awaitable<Status> Pipeline::send(std::span<const std::string_view> statements,
                                       Deadline deadline) {
  for (const auto& text : statements) {
    if (auto queued = queue(text); !queued) co_return queued;
  }
  auto sent = co_await link_.flushUntil(deadline);
  link_.disarmDeadline();
  co_return sent;
}

Status Pipeline::enterPipeline() {
  PGconn* c = link_.native();
  if (PQpipelineStatus(c) != PQ_PIPELINE_OFF) return {};
  // libpq enters pipeline mode only on an idle connection, and an open transaction counts as busy
  // here too.
  if (PQtransactionStatus(c) != PQTRANS_IDLE) {
    link_.markBroken();
    return fail("connection is busy", ErrorKind::closed);
  }
  if (PQenterPipelineMode(c) == 0) {
    link_.markBroken();
    return std::unexpected(link_.connectionError("cannot enter pipeline mode"));
  }
  return {};
}

// A text keeps its name for the life of the connection (the first is skerry_1), so preparing it
// again after `forget` reuses that name.
Pipeline::Statements::iterator Pipeline::statementFor(std::string_view text) {
  auto at = prepared_.find(text);
  if (at != prepared_.end()) return at;
  const std::string name = "skerry_" + std::to_string(++statementsNamed_);
  return prepared_.emplace(std::string(text), Statement{name}).first;
}

Status Pipeline::queue(std::string_view text) {
  if (auto entered = enterPipeline(); !entered) return entered;
  PGconn* c = link_.native();
  const auto at = statementFor(text);
  // For the same text queued twice, only the first segment carries the Prepare. If that fails, the
  // second Execute fails by itself with 26000.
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
    link_.markBroken();
    return std::unexpected(link_.connectionError("send failed"));
  }
  ++syncsAhead_;
  // The view must point at the map's key, not at the caller's text, which may be gone by the time
  // the result is read; a rehash does not move the keys.
  ahead_.push_back({key, fresh});
  return {};
}

void Pipeline::forget(std::string_view text) {
  if (auto at = prepared_.find(text); at != prepared_.end()) at->second.prepared = false;
}

asio::awaitable<Result<ResultPtr>> Pipeline::exec(std::string_view sql, Deadline deadline,
                                                  bool& statementMissing) {
  if (!link_.usable()) co_return std::unexpected(link_.connectionError("connection is closed"));
  link_.armDeadline(deadline);
  if (auto reached = co_await reach(sql, deadline); !reached) {
    co_return std::unexpected(std::move(reached.error()));
  }
  auto r = co_await readSegment(deadline, statementMissing);
  if (!r && r.error().is(ErrorKind::timeout)) {
    co_await cancelRunning(deadline + cancelGrace);
    co_return r;
  }
  // libpq refuses to leave pipeline mode while results are pending, so this waits until the last
  // segment has been read.
  if (ahead_.empty() && !link_.broken() && PQexitPipelineMode(link_.native()) == 0) {
    link_.markBroken();
  }
  link_.disarmDeadline();
  co_return r;
}

// Makes the result of `sql` the next one to read.
asio::awaitable<Status> Pipeline::reach(std::string_view sql, Deadline deadline) {
  // The first match wins, so duplicates are served in sending order. With A, B, C ahead, asking
  // for C gives a count of 2 and drops A and B.
  const auto at = std::ranges::find_if(ahead_, [sql](const Ahead& a) { return a.text == sql; });
  if (at == ahead_.end()) co_return co_await sendNow(sql, deadline);
  co_return co_await skip(at - ahead_.begin(), deadline);
}

asio::awaitable<Status> Pipeline::sendNow(std::string_view sql, Deadline deadline) {
  // Not sent ahead: what was is of no use to this cycle any more.
  if (syncsAhead_ > 0) {
    const bool drained = co_await drain(deadline);
    if (!drained) co_return timedOut();
  }
  if (auto queued = queue(sql); !queued) co_return queued;
  auto sent = co_await link_.flushUntil(deadline);
  if (isTimeout(sent)) co_await cancelRunning(deadline + cancelGrace);
  co_return sent;
}

asio::awaitable<Status> Pipeline::skip(std::ptrdiff_t count, Deadline deadline) {
  // Only a time-out or a broken link ends the loop; an error of a skipped statement is dropped
  // with its result, though a missing statement is still marked for a new Prepare.
  for (; count > 0; --count) {
    bool ignored = false;
    auto skipped = co_await readSegment(deadline, ignored);
    if (!skipped && skipped.error().is(ErrorKind::timeout)) {
      co_await cancelRunning(deadline + cancelGrace);
      co_return std::unexpected(std::move(skipped.error()));
    }
    if (link_.broken()) co_return std::unexpected(link_.connectionError("connection lost"));
  }
  co_return Status{};
}

asio::awaitable<Result<ResultPtr>> Pipeline::readSegment(Deadline deadline,
                                                         bool& statementMissing) {
  // Copied because the pop destroys it. From here until its sync is read, the segment is counted
  // in syncsAhead_ alone, which is why draining goes by that counter and not by ahead_. The queue
  // must not be empty.
  const Ahead entry = ahead_.front();
  ahead_.pop_front();
  Segment segment(entry.withPrepare);
  if (auto read = co_await readResults(entry, segment, deadline); !read) {
    co_return std::unexpected(std::move(read.error()));
  }
  // A server that ends the session can still deliver an error result first, so the status is
  // checked even after a complete segment.
  if (PQstatus(link_.native()) == CONNECTION_BAD) link_.markBroken();
  if (segment.firstError && isMissingStatement(segment.firstError.get())) {
    forget(entry.text);
    statementMissing = true;
  }
  co_return outcome(std::move(segment.firstError), std::move(segment.last));
}

asio::awaitable<Status> Pipeline::readResults(const Ahead& entry, Segment& segment,
                                              Deadline deadline) {
  for (;;) {
    const Link::Wait w = co_await link_.waitResult(deadline);
    if (w == Link::Wait::timeout) co_return timedOut();
    if (w == Link::Wait::failed) co_return link_.lost();
    ResultPtr r(PQgetResult(link_.native()));
    if (!r && segment.onNull()) continue;
    if (!r) {
      link_.markBroken();
      co_return fail("pipeline out of step", ErrorKind::closed);
    }
    if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) {
      // The sync point closes the segment whether its commands succeeded or not; the next result
      // belongs to the next entry.
      --syncsAhead_;
      co_return Status{};
    }
    // A Prepare that failed leaves no statement behind.
    if (segment.onResult(std::move(r))) forget(entry.text);
  }
}

asio::awaitable<bool> Pipeline::drain(Deadline deadline) {
  const bool read = co_await drainSyncs(deadline);
  if (!read) co_return false;
  ahead_.clear();
  PGconn* c = link_.native();
  if (PQpipelineStatus(c) != PQ_PIPELINE_OFF && PQexitPipelineMode(c) == 0) {
    link_.markBroken();
    co_return false;
  }
  co_return true;
}

// Counts sync points only, so it can also start in the middle of a segment that timed out. Results
// are dropped unseen: a text whose Prepare failed here stays marked prepared, and its next Execute
// reports it missing.
asio::awaitable<bool> Pipeline::drainSyncs(Deadline deadline) {
  int nullsInARow = 0;
  while (syncsAhead_ > 0) {
    const Link::Wait w = co_await link_.waitResult(deadline);
    if (w != Link::Wait::ready) {
      link_.markBroken();
      co_return false;
    }
    ResultPtr r(PQgetResult(link_.native()));
    nullsInARow = r ? 0 : nullsInARow + 1;
    if (nullsInARow > 2) {
      link_.markBroken();
      co_return false;
    }
    if (r && PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) --syncsAhead_;
  }
  co_return true;
}

asio::awaitable<void> Pipeline::cancelRunning(Deadline deadline) {
  // Outside pipeline mode a null ends the whole statement, so the link's own drain suffices;
  // within it a null ends just one command, and the sync points must be counted.
  if (PQpipelineStatus(link_.native()) == PQ_PIPELINE_OFF) {
    co_await link_.cancelRunning(deadline);
    co_return;
  }
  // The deadline that brought us here has passed, so the drain's waits need the later one.
  link_.armDeadline(deadline);
  co_await link_.requestCancel(deadline);
  // The statements sent ahead still run, each after the cancelled one.
  const bool drained = co_await drain(deadline);
  if (drained) link_.endCancel();
}

}  // namespace skerry::pg
