#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "error.hpp"
#include "pg/handles.hpp"
#include "pg/stop_signal.hpp"

namespace skerry::pg {

namespace asio = boost::asio;

struct BlockingPools;

using Deadline = std::chrono::steady_clock::time_point;

// What a statement that ran out of time may still take to be cancelled and
// drained, beyond its own time-out.
inline constexpr std::chrono::seconds cancelGrace{1};

// One libpq connection on the event loop: its socket watched by the loop,
// every wait bounded by the current deadline and ended by a stop. The
// protocols that use it (the simple-mode batch, the prepared pipeline) keep
// their own state. Not thread-safe: one coroutine (strand) uses it.
class Link {
 public:
  enum class Wait { ready, timeout, failed };

  Link(asio::any_io_executor ex, BlockingPools& blocking, ConnPtr conn, StopSignal* stop);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  PGconn* native() const { return conn_.get(); }
  BlockingPools& blocking() const { return blocking_; }
  StopSignal* stopSignal() const { return stop_; }

  // While connecting, libpq may replace its socket under the same number.
  void setConnecting(bool connecting) { connecting_ = connecting; }
  // Hands the handle over to whoever still uses it; the link forgets it.
  void abandon();

  // True when libpq or the server has closed the connection. Reads what the
  // socket holds without waiting, so a server-side close is noticed.
  bool isClosed();
  // Whether statements may be sent: not broken, and libpq connected.
  bool usable() const;
  bool broken() const { return broken_; }
  void markBroken();
  // The connection's error of kind `closed`, `fallback` when libpq has none.
  Error connectionError(std::string_view fallback) const;
  // Marks the connection broken and gives its error, "connection lost"
  // when libpq has none.
  std::unexpected<Error> lost();
  // Starts watching libpq's current socket; false when it has none.
  bool watchSocket();

  // The deadline that ends every wait from now on; max ends none.
  void armDeadline(Deadline deadline);
  void disarmDeadline();

  asio::awaitable<Wait> waitSocket(asio::posix::stream_descriptor::wait_type type,
                                   Deadline deadline);
  // Until libpq holds a whole result.
  asio::awaitable<Wait> waitResult(Deadline deadline);
  // Until libpq has sent all it holds.
  asio::awaitable<Status> flushUntil(Deadline deadline);
  // Reads and drops the results of the statement running, up to its end;
  // false, with the connection broken, when they do not come.
  asio::awaitable<bool> readToEnd(Deadline deadline);

  // Asks the server to cancel what runs, on the blocking pool; refused when
  // every cancel thread is taken.
  asio::awaitable<void> requestCancel(Deadline deadline);
  // After a cancel and its drain: only a connection that comes back idle
  // is used again.
  void endCancel();
  // Cancels the statement running through the simple protocol and reads
  // what is left, all by `deadline`.
  asio::awaitable<void> cancelRunning(Deadline deadline);

  // Closes the connection; libpq's goodbye is sent without waiting. A
  // statement still running is cancelled on the server, best effort,
  // without waiting for it.
  void close();

 private:
  void releaseSocket();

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
  static void onTimer(const std::shared_ptr<DeadlineState>& state);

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
  // Whether the reactor also watches socket_ for writes (since a write
  // wait); the next read wait registers anew, so that a writable socket
  // does not wake the loop for nothing.
  bool watchesWrites_ = false;
  asio::steady_timer deadlineTimer_;
  std::shared_ptr<DeadlineState> deadline_;
  bool broken_ = false;
};

}  // namespace skerry::pg
