#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "pg/blocking.hpp"
#include "pg/connection.hpp"
#include "pg/errors.hpp"
#include "text/ascii.hpp"

namespace skerry::pg {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<Error> stoppedError() {
  return fail("connect abandoned: stopping", ErrorKind::canceled);
}

// libpq takes an ErrorResponse to the startup that is longer than this for
// an old protocol's error, and keeps none of its text.
constexpr std::uint32_t libpqStartupErrorLimit = 30000;

struct StartupError {
  std::string_view severity = "ERROR";
  std::string_view message;
  bool whole = false;  // the message's end has arrived
};

// The fields of an ErrorResponse's body, as far as they have arrived.
StartupError startupErrorFields(std::string_view rest) {
  StartupError e;
  while (!rest.empty() && rest.front() != '\0') {
    const char code = rest.front();
    rest.remove_prefix(1);
    const size_t end = rest.find('\0');
    const std::string_view value = rest.substr(0, end);
    if (code == 'S') e.severity = value;
    if (code == 'M') {
      e.message = value;
      e.whole = end != std::string_view::npos;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return e;
}

// A message cut short loses its last character, which may have arrived in
// part.
std::string_view withoutLastChar(std::string_view message) {
  while (!message.empty() && (static_cast<unsigned char>(message.back()) & 0xC0) == 0x80) {
    message.remove_suffix(1);
  }
  if (!message.empty()) message.remove_suffix(1);
  return message;
}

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
  StartupError e = startupErrorFields(std::string_view(buf.data() + 5, static_cast<size_t>(n) - 5));
  if (e.message.empty()) return {};
  if (!e.whole) e.message = withoutLastChar(e.message);
  return std::string(e.severity) + ":  " + std::string(e.message) + (e.whole ? "" : "...");
}

// Keeps what libpq would drop of a long error to the startup that has
// arrived while it awaits the server's answer.
void keepLongStartupError(PGconn* raw, std::string& lostError) {
  if (PQstatus(raw) != CONNECTION_AWAITING_RESPONSE) return;
  if (auto lost = peekLongStartupError(PQsocket(raw)); !lost.empty()) lostError = std::move(lost);
}

// Starts the connect on the blocking pool: the first host's name look-up
// blocks. None when the deadline or a stop came first.
asio::awaitable<std::optional<PGconn*>> startConnect(const ConnConfig& cfg, Deadline deadline,
                                                     BlockingPools& blocking, StopSignal* stop) {
  // Our application_name goes first so that one in the string wins.
  std::function<PGconn*()> start = [connstr = cfg.connstr(),
                                    addAppName = cfg.addsApplicationName()] {
    std::array<const char*, 3> keys{"application_name", "dbname", nullptr};
    std::array<const char*, 3> values{defaultApplicationName.data(), connstr.c_str(), nullptr};
    const int skip = addAppName ? 0 : 1;
    return PQconnectStartParams(keys.data() + skip, values.data() + skip, 1);
  };
  std::function<void(PGconn * &&)> finishLate = [](PGconn*&& c) { PQfinish(c); };
  co_return co_await runBlocking<PGconn*>(blocking.connects, deadline, start, finishLate, stop);
}

// One step of libpq's connect on the blocking pool: polling can look up
// the next host's name, which blocks.
asio::awaitable<std::optional<PostgresPollingStatusType>> pollStep(Link& link, Deadline deadline) {
  PGconn* raw = link.native();
  std::function<PostgresPollingStatusType()> step = [raw] { return PQconnectPoll(raw); };
  std::function<void(PostgresPollingStatusType &&)> finishAfterStep =
      [raw](PostgresPollingStatusType&&) { PQfinish(raw); };
  co_return co_await runBlocking<PostgresPollingStatusType>(
      link.blocking().connects, deadline, step, finishAfterStep, link.stopSignal());
}

std::unexpected<Error> connectFailed(const Link& link, const std::string& lostError) {
  if (lostError.empty()) return std::unexpected(link.connectionError("connect failed"));
  const std::string failed(text::trimBytesEnd(PQerrorMessage(link.native()), text::asciiSpace));
  return fail(errorText(failed + " " + lostError, "connect failed"), ErrorKind::closed);
}

asio::awaitable<Status> pollConnect(Link& link, Deadline deadline,
                                    std::chrono::nanoseconds timeout) {
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  std::string lostError;  // what libpq drops of a long error to the startup
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED) co_return connectFailed(link, lostError);
    const auto type = poll == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                                    : asio::posix::stream_descriptor::wait_write;
    const Link::Wait w = co_await link.waitSocket(type, deadline);
    if (w == Link::Wait::timeout) co_return std::unexpected(timeoutError("connect", timeout));
    // Not yet handed to the pool, the connection is freed here.
    if (stopped(link.stopSignal())) co_return stoppedError();
    if (poll == PGRES_POLLING_READING) keepLongStartupError(link.native(), lostError);
    auto step = co_await pollStep(link, deadline);
    if (!step) {
      // The pool still uses the handle; it frees it when the step returns.
      link.abandon();
      if (stopped(link.stopSignal())) co_return stoppedError();
      co_return std::unexpected(timeoutError("connect", timeout));
    }
    poll = *step;
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::connect(
    const ConnConfig& cfg, std::chrono::nanoseconds timeout, BlockingPools& blocking,
    StopSignal* stop) {
  const auto ex = co_await asio::this_coro::executor;
  const Deadline deadline = Clock::now() + timeout;
  auto started = co_await startConnect(cfg, deadline, blocking, stop);
  if (!started) {
    if (stopped(stop)) co_return stoppedError();
    co_return std::unexpected(timeoutError("connect", timeout));
  }
  if (*started == nullptr) co_return fail("out of memory allocating a connection");

  auto conn = std::make_unique<Connection>(ex, blocking, ConnPtr(*started), stop);
  if (auto ready = co_await conn->waitConnected(deadline, timeout); !ready) {
    co_return std::unexpected(std::move(ready.error()));
  }
  if (auto iso = co_await conn->useIsoDates(deadline, timeout); !iso) {
    co_return std::unexpected(std::move(iso.error()));
  }
  co_return conn;
}

asio::awaitable<Status> Connection::useIsoDates(Deadline deadline,
                                                std::chrono::nanoseconds timeout) {
  // Time-stamps are read as text: ISO output parses the same whatever the
  // server's or the connection string's date style.
  auto set = co_await execUntil("SET DateStyle = ISO", deadline, OnTimeout::drop);
  if (stopped(link_.stopSignal())) co_return stoppedError();
  if (!set && set.error().is(ErrorKind::timeout)) {
    co_return std::unexpected(timeoutError("connect", timeout));
  }
  if (!set) co_return std::unexpected(std::move(set.error()));
  co_return Status{};
}

asio::awaitable<Status> Connection::waitConnected(Deadline deadline,
                                                  std::chrono::nanoseconds timeout) {
  link_.setConnecting(true);
  PGconn* raw = native();
  // libpq prints server notices on standard error by default; the log
  // output is ours alone.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (PQstatus(raw) == CONNECTION_BAD) {
    co_return std::unexpected(link_.connectionError("connect failed"));
  }
  link_.armDeadline(deadline);
  if (auto polled = co_await pollConnect(link_, deadline, timeout); !polled) co_return polled;
  // From here libpq keeps its socket until it closes it.
  link_.setConnecting(false);
  if (!link_.watchSocket()) co_return std::unexpected(link_.connectionError("connect failed"));
  if (PQsetnonblocking(raw, 1) != 0) {
    co_return std::unexpected(link_.connectionError("cannot switch to non-blocking mode"));
  }
  co_return Status{};
}

}  // namespace skerry::pg
