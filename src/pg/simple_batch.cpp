#include "pg/simple_batch.hpp"

#include <algorithm>
#include <iterator>

#include "pg/errors.hpp"

namespace skerry::pg {

asio::awaitable<Status> SimpleBatch::send(std::span<const std::string_view> statements,
                                          Deadline deadline) {
  dropEntries();
  keepOnlyLastMessage();
  co_return co_await start(statements, deadline);
}

void SimpleBatch::keepOnlyLastMessage() {
  if (messages_.size() > 1) messages_.erase(messages_.begin(), messages_.end() - 1);
}

void SimpleBatch::clear() {
  batch_.clear();
  running_ = false;
}

asio::awaitable<Status> SimpleBatch::start(std::span<const std::string_view> statements,
                                           Deadline deadline) {
  PGconn* c = link_.native();
  if (statements.empty()) co_return Status{};
  if (PQtransactionStatus(c) != PQTRANS_IDLE) {
    link_.markBroken();
    co_return fail("connection is busy", ErrorKind::closed);
  }
  const BatchMessage& message = messageFor(statements);
  for (const auto& text : message.statements) batch_.push_back({text, nullptr, false});
  if (PQsendQuery(c, message.text.c_str()) == 0) {
    link_.markBroken();
    co_return std::unexpected(link_.connectionError("send failed"));
  }
  running_ = true;
  co_return co_await link_.flushUntil(deadline);
}

const BatchMessage& SimpleBatch::messageFor(std::span<const std::string_view> statements) {
  // Cycle after cycle the same statements come: the last message is sent
  // again as it is, with no look-up and no copy.
  if (messages_.empty() || !std::ranges::equal(statements, messages_.back()->statements)) {
    if (batch_.empty()) messages_.clear();
    messages_.push_back(sharedBatch(statements));
  }
  return *messages_.back();
}

Status SimpleBatch::outOfStep() {
  link_.markBroken();
  return fail("batch out of step", ErrorKind::closed);
}

asio::awaitable<Status> SimpleBatch::readNext(Deadline deadline) {
  const auto next = std::ranges::find_if(batch_, [](const Batched& b) { return !b.done; });
  if (next == batch_.end()) co_return outOfStep();
  const Link::Wait w = co_await link_.waitResult(deadline);
  if (w == Link::Wait::timeout) co_return timedOut();
  if (w == Link::Wait::failed) co_return link_.lost();
  next->result.reset(PQgetResult(link_.native()));
  next->done = true;
  if (!next->result) co_return outOfStep();
  if (!isFailure(next->result.get()) && std::next(next) != batch_.end()) co_return Status{};
  co_return co_await endMessage(next, deadline);
}

asio::awaitable<Status> SimpleBatch::endMessage(Entry last, Deadline deadline) {
  // The message ends here: after its last statement, or at one that failed.
  const bool ended = co_await link_.readToEnd(deadline);
  if (!ended) co_return link_.lost();
  running_ = false;
  if (PQstatus(link_.native()) == CONNECTION_BAD) co_return link_.lost();
  if (std::next(last) == batch_.end()) co_return Status{};
  co_return co_await resendAfter(last, deadline);
}

asio::awaitable<Status> SimpleBatch::resendAfter(Entry failed, Deadline deadline) {
  // The server skipped the statements after the failed one.
  std::vector<std::string_view> rest;
  for (auto at = std::next(failed); at != batch_.end(); ++at) rest.push_back(at->text);
  batch_.erase(std::next(failed), batch_.end());
  co_return co_await start(rest, deadline);
}

asio::awaitable<Status> SimpleBatch::finish(Deadline deadline) {
  while (running_) {
    if (auto read = co_await readNext(deadline); !read) co_return read;
  }
  co_return Status{};
}

Result<ResultPtr> SimpleBatch::takeDone(Entry at, bool& runAlone) {
  // Those before it were not asked for in this cycle.
  ResultPtr r = std::move(at->result);
  batch_.erase(batch_.begin(), std::next(at));
  link_.disarmDeadline();
  if (!isFailure(r.get())) return outcome(nullptr, std::move(r));
  // An error that points into the text would show the whole message
  // around it: the statement runs again on its own, for the error as it
  // reads alone.
  runAlone = PQresultErrorField(r.get(), PG_DIAG_STATEMENT_POSITION) != nullptr;
  return outcome(std::move(r), nullptr);
}

asio::awaitable<std::optional<Result<ResultPtr>>> SimpleBatch::take(std::string_view sql,
                                                                    Deadline deadline) {
  link_.armDeadline(deadline);
  for (;;) {
    const auto at = std::ranges::find_if(batch_, [sql](const Batched& b) { return b.text == sql; });
    Status read;
    if (at == batch_.end()) {
      // Not in the batch: the results still to come are kept for the
      // statements that are, and this one goes on its own.
      read = co_await finish(deadline);
      if (read) co_return std::nullopt;
    } else if (at->done) {
      bool runAlone = false;
      auto r = takeDone(at, runAlone);
      if (runAlone) co_return std::nullopt;
      co_return r;
    } else {
      read = co_await readNext(deadline);
      if (read) continue;
    }
    clear();
    co_return std::unexpected(std::move(read.error()));
  }
}

}  // namespace skerry::pg
