#include "pg/link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg/blocking.hpp"
#include "pg/errors.hpp"

namespace skerry::pg {

namespace {

using Clock = std::chrono::steady_clock;

// The socket behind a descriptor: libpq may close one and open the next
// under the same number while it connects (another address, another host).
unsigned long socketInode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

bool requestCancelNow(PGcancel* cancel) {
  std::array<char, 256> err{};
  return PQcancel(cancel, err.data(), static_cast<int>(err.size())) != 0;
}

std::shared_ptr<PGcancel> cancelOf(PGconn* conn) {
  return std::shared_ptr<PGcancel>(PQgetCancel(conn), &PQfreeCancel);
}

}  // namespace

Link::Link(asio::any_io_executor ex, BlockingPools& blocking, ConnPtr conn, StopSignal* stop)
    : blocking_(blocking),
      conn_(std::move(conn)),
      stop_(stop),
      socket_(ex),
      deadlineTimer_(ex),
      deadline_(std::make_shared<DeadlineState>(&socket_, &deadlineTimer_)) {}

Link::~Link() {
  releaseSocket();
}

void Link::abandon() {
  releaseSocket();
  (void)conn_.release();
}

void Link::releaseSocket() {
  // Our duplicate: deregistered, then closed; libpq's own stays libpq's.
  boost::system::error_code ec;
  if (socket_.is_open()) socket_.close(ec);
  watchedFd_ = -1;
  watchedInode_ = 0;
  watchesWrites_ = false;
}

bool Link::watchSocket() {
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

bool Link::isClosed() {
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

bool Link::usable() const {
  return !broken_ && PQstatus(conn_.get()) == CONNECTION_OK;
}

void Link::markBroken() {
  broken_ = true;
  // libpq may have closed its descriptor already; ours goes now.
  if (PQsocket(conn_.get()) < 0 || PQstatus(conn_.get()) == CONNECTION_BAD) releaseSocket();
}

Error Link::connectionError(std::string_view fallback) const {
  return Error(errorText(PQerrorMessage(conn_.get()), fallback), ErrorKind::closed);
}

std::unexpected<Error> Link::lost() {
  markBroken();
  return std::unexpected(connectionError("connection lost"));
}

void Link::setTimer(const std::shared_ptr<DeadlineState>& state, Deadline at) {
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
        if (s && s->arming == arming) onTimer(s);
      });
}

void Link::onTimer(const std::shared_ptr<DeadlineState>& state) {
  state->timerAt = Deadline::max();
  if (state->current == Deadline::max()) return;
  if (Clock::now() < state->current) {
    setTimer(state, state->current);
    return;
  }
  boost::system::error_code ignored;
  state->socket->cancel(ignored);
}

void Link::armDeadline(Deadline deadline) {
  deadline_->current = deadline;
  if (deadline < deadline_->timerAt) setTimer(deadline_, deadline);
}

void Link::disarmDeadline() {
  deadline_->current = Deadline::max();
}

asio::awaitable<Link::Wait> Link::waitSocket(asio::posix::stream_descriptor::wait_type type,
                                             Deadline deadline) {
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

asio::awaitable<Link::Wait> Link::waitResult(Deadline deadline) {
  PGconn* c = conn_.get();
  while (PQisBusy(c) != 0) {
    const Wait w = co_await waitSocket(asio::posix::stream_descriptor::wait_read, deadline);
    if (w != Wait::ready) co_return w;
    if (PQconsumeInput(c) == 0) co_return Wait::failed;
  }
  co_return Wait::ready;
}

asio::awaitable<Status> Link::flushUntil(Deadline deadline) {
  PGconn* c = conn_.get();
  for (;;) {
    const int flushed = PQflush(c);
    if (flushed == 0) co_return Status{};
    if (flushed < 0) {
      markBroken();
      co_return std::unexpected(connectionError("send failed"));
    }
    const Wait w = co_await waitSocket(asio::posix::stream_descriptor::wait_write, deadline);
    if (w == Wait::timeout) co_return timedOut();
    if (w == Wait::failed || PQconsumeInput(c) == 0) co_return lost();
  }
}

asio::awaitable<bool> Link::readToEnd(Deadline deadline) {
  for (;;) {
    const Wait w = co_await waitResult(deadline);
    if (w != Wait::ready) {
      markBroken();
      co_return false;
    }
    ResultPtr r(PQgetResult(conn_.get()));
    if (!r) co_return true;
  }
}

asio::awaitable<void> Link::requestCancel(Deadline deadline) {
  std::shared_ptr<PGcancel> cancel = cancelOf(conn_.get());
  if (!cancel) co_return;
  std::function<bool()> request = [cancel] { return requestCancelNow(cancel.get()); };
  std::function<void(bool&&)> ignore = [](bool&&) {};
  // Refused when every cancel thread is taken: the drain after it then
  // decides, and a connection that stays busy is dropped.
  co_await runBlocking<bool>(blocking_.cancels, deadline, request, ignore);
}

void Link::endCancel() {
  disarmDeadline();
  if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) markBroken();
}

asio::awaitable<void> Link::cancelRunning(Deadline deadline) {
  // The statement still runs on the server: ask it to stop, then read what
  // is left, all within the grace.
  armDeadline(deadline);
  co_await requestCancel(deadline);
  const bool ended = co_await readToEnd(deadline);
  if (ended) endCancel();
}

void Link::close() {
  // The server would notice a closed socket only when the statement writes.
  if (conn_ && PQtransactionStatus(conn_.get()) == PQTRANS_ACTIVE) {
    if (auto cancel = cancelOf(conn_.get())) {
      (void)blocking_.cancels.post([cancel] { (void)requestCancelNow(cancel.get()); });
    }
  }
  releaseSocket();
  disarmDeadline();
  deadlineTimer_.cancel();
  conn_.reset();
}

}  // namespace skerry::pg
