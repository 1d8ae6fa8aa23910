#include "web/server.hpp"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "log/log.hpp"
#include "text/system_error.hpp"
#include "web/compress.hpp"
#include "web/conn.hpp"
#include "web/real_ip.hpp"

namespace skerry::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The Date header, formatted once per second and thread.
std::string_view httpDate() {
  thread_local time_t cachedSecond = 0;
  thread_local char text[32] = {};
  const time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    struct tm tm;
    ::gmtime_r(&now, &tm);
    ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return text;
}

// Adds a Vary line unless one already names exactly this header.
void addVary(http::fields& fields, std::string_view name) {
  const auto [first, last] = fields.equal_range(http::field::vary);
  for (auto it = first; it != last; ++it) {
    if (beast::iequals(it->value(), name)) return;
  }
  fields.insert(http::field::vary, name);
}

bool bodyAllowed(http::status status) {
  const unsigned code = static_cast<unsigned>(status);
  return code >= 200 && code != 204 && code != 304;
}

// The reply to a request that could not be read, or none when the client
// went away or ran out of time.
std::optional<std::pair<http::status, std::string_view>> readErrorReply(beast::error_code ec) {
  if (ec == http::error::header_limit) {
    return std::pair{http::status::request_header_fields_too_large,
                     "431 Request Header Fields Too Large"};
  }
  if (ec == http::error::body_limit) {
    return std::pair{http::status::payload_too_large, "413 Request Entity Too Large"};
  }
  if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return std::pair{http::status::bad_request, "400 Bad Request"};
  }
  return std::nullopt;
}

std::string listenError(std::string_view listen, const beast::error_code& ec) {
  return "listen tcp " + std::string(listen) + ": bind: " + text::errnoText(ec.value());
}

// The address to bind: an empty host listens on every interface, IPv6 and
// IPv4 together where the system allows.
asio::awaitable<Result<tcp::endpoint>> resolveListen(std::string_view listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) co_return fail("listen tcp: missing port in address");
  std::string host(listen.substr(0, colon));
  const std::string port(listen.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  const bool numeric = std::all_of(port.begin(), port.end(), ::isdigit);
  if (numeric && !port.empty() && (port.size() > 5 || std::stoul(port) > 65535)) {
    co_return fail("listen tcp: address " + port + ": invalid port");
  }
  if (host.empty() && numeric) {
    const auto number = static_cast<unsigned short>(port.empty() ? 0 : std::stoul(port));
    co_return tcp::endpoint(asio::ip::address_v6::any(), number);
  }
  // Named, not temporaries in the awaited call: g++ 12 mishandles those.
  const std::string lookupHost = host.empty() ? "0.0.0.0" : host;
  const std::string lookupPort = port.empty() ? "0" : port;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(
      lookupHost, lookupPort, tcp::resolver::passive | tcp::resolver::address_configured, tuple);
  if (ec || results.empty()) {
    co_return fail("listen tcp: lookup " + (host.empty() ? port : host) + ": " + ec.message());
  }
  // Like most servers, a name with both kinds of address listens on IPv4.
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      chosen = r.endpoint();
      break;
    }
  }
  if (host.empty()) chosen.address(asio::ip::address_v6::any());
  co_return chosen;
}

Status bindAcceptor(tcp::acceptor& acceptor, tcp::endpoint endpoint, std::string_view listen) {
  beast::error_code ec;
  const bool anyV6 = endpoint.address() == asio::ip::address_v6::any();
  acceptor.open(endpoint.protocol(), ec);
  if (ec && anyV6) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    ec = {};
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(listenError(listen, ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (anyV6 && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  ec = {};
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return fail(listenError(listen, ec));
  }
  return {};
}

}  // namespace

class Session;

struct webServer::State {
  State(std::shared_ptr<io::Loops> own, io::Loops& l, Cors c, std::shared_ptr<const Router> r,
        ServerOptions o)
      : ownLoops(std::move(own)),
        loops(l),
        cors(std::move(c)),
        router(std::move(r)),
        options(o),
        acceptor(asio::make_strand(l.first())) {}

  const std::shared_ptr<io::Loops> ownLoops;  // a single loop of the caller's
  io::Loops& loops;
  const Cors cors;
  const std::shared_ptr<const Router> router;
  const ServerOptions options;
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;

  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  bool stopping = false;
  std::atomic<bool> accepting{false};
  // Connections closed over the cap, on the acceptor's strand only.
  std::chrono::steady_clock::time_point lastRefusal;
  std::chrono::steady_clock::time_point lastRefusalRecord;
  uint64_t refusedUnrecorded = 0;

  bool full() {
    if (options.maxConnections == 0) return false;
    std::lock_guard lock(mu);
    return sessions.size() >= options.maxConnections;
  }
  // Closes a connection over the cap. One record for a burst (refusals
  // less than 10 s apart), and one a minute while it lasts.
  void refuse(tcp::socket& socket) {
    beast::error_code ec;
    socket.close(ec);
    ++refusedUnrecorded;
    const auto now = std::chrono::steady_clock::now();
    const bool newBurst = now - lastRefusal >= std::chrono::seconds(10);
    lastRefusal = now;
    if (!newBurst && now - lastRefusalRecord < std::chrono::minutes(1)) return;
    log::warn("too many http connections, closing new ones",
              {"limit", static_cast<int64_t>(options.maxConnections)},
              {"closed", static_cast<int64_t>(refusedUnrecorded)});
    lastRefusalRecord = now;
    refusedUnrecorded = 0;
  }

  std::vector<std::shared_ptr<Session>> liveSessions() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(mu);
    for (const auto& [raw, weak] : sessions) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }
  bool finished() {
    std::lock_guard lock(mu);
    return sessions.empty() && !accepting;
  }
};

// One client connection: reads a request, answers it, and loops while the
// connection is kept alive.
class Session : public Conn, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<webServer::State> st, tcp::socket socket, std::string remote)
      : Conn(std::move(socket)), st_(std::move(st)), remote_(std::move(remote)) {}

  asio::awaitable<void> run();

  // Both run on the connection's strand.
  void serverStopping() {
    stopping_ = true;
    if (phase_ == Phase::idle) stream_.cancel();
    if (phase_ == Phase::streaming && stopHook_) std::exchange(stopHook_, nullptr)();
  }
  void forceClose() { stream_.close(); }

 private:
  enum class Phase { idle, active, streaming };

  asio::awaitable<bool> serve(RequestMessage& msg);
  asio::awaitable<void> replyError(http::status status, std::string_view text);

  std::shared_ptr<webServer::State> st_;
  std::string remote_;
  beast::flat_buffer buffer_;
  Phase phase_ = Phase::idle;
};

asio::awaitable<void> Session::run() {
  struct Unregister {
    Session* self;
    ~Unregister() {
      std::lock_guard lock(self->st_->mu);
      self->st_->sessions.erase(self);
    }
  } unregister{this};
  const ServerOptions& opts = st_->options;

  bool first = true;
  for (;;) {
    if (buffer_.size() == 0) {
      phase_ = Phase::idle;
      if (stopping_) break;
      // Idle time is the time between requests: a new connection owes its
      // first request within the read time-out.
      stream_.expires_after(first ? opts.readTimeout : opts.idleTimeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(1024), tuple);
      if (ec) break;
      buffer_.commit(n);
    }
    first = false;
    phase_ = Phase::active;
    stream_.expires_after(opts.readTimeout);
    RequestMessage msg;
    {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
      parser.body_limit(opts.bodyLimit);
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, tuple);
      if (ec) {
        if (auto reply = readErrorReply(ec)) co_await replyError(reply->first, reply->second);
        break;
      }
      msg = parser.release();
    }
    stream_.expires_after(opts.writeTimeout);
    if (!co_await serve(msg)) break;
  }
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.close();
}

asio::awaitable<bool> Session::serve(RequestMessage& msg) {
  auto req = makeRequest(msg, remote_);
  if (!req) {
    co_await replyError(http::status::bad_request, "400 Bad Request");
    co_return false;
  }
  if (msg.version() >= 11 && msg.find(http::field::host) == msg.end()) {
    co_await replyError(http::status::bad_request, "400 Bad Request: missing required Host header");
    co_return false;
  }
  Dispatch d = compressHandlerSkipSSE(*st_->router, st_->cors, *req);
  if (d.stream) {
    phase_ = Phase::streaming;
    headers_ = std::move(d.streamHeaders);
    if (!stopping_) co_await (*d.stream)(*req, *this);
    co_return false;
  }

  Response& res = d.response;
  const bool head = msg.method() == http::verb::head;
  res.version(msg.version());
  if (!bodyAllowed(res.result())) {
    res.erase(http::field::content_length);
    res.body().assign({});
  } else if (res.find(http::field::content_length) == res.end() && !(head && res.body().empty())) {
    res.content_length(res.body().size());
  }
  res.set(http::field::date, httpDate());
  res.keep_alive(msg.keep_alive() && !stopping_);

  beast::error_code ec;
  if (head) {
    http::response_serializer<ContentBody> sr(res);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, sr, tuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream_, res, tuple);
  }
  if (ec) {
    if (const auto message = res.body().failureMessage; !message.empty()) {
      log::warn(message, {"error", Error(ec.message())}, {"ip", getRealIP(*req)});
    }
    co_return false;
  }
  co_return res.keep_alive();
}

asio::awaitable<void> Session::replyError(http::status status, std::string_view text) {
  Response res = textReply(status, text);
  res.set(http::field::date, httpDate());
  res.keep_alive(false);
  res.content_length(res.body().size());
  stream_.expires_after(st_->options.writeTimeout);
  co_await http::async_write(stream_, res, tuple);
}

namespace {

void startSession(const std::shared_ptr<webServer::State>& st, tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  auto session =
      std::make_shared<Session>(st, std::move(socket), peerText(peer.address(), peer.port()));
  {
    std::lock_guard lock(st->mu);
    if (st->stopping) return;
    st->sessions.emplace(session.get(), session);
  }
  asio::co_spawn(
      session->stream().get_executor(), [session] { return session->run(); }, asio::detached);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<webServer::State> st) {
  asio::steady_timer pause(st->acceptor.get_executor());
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    // Each connection stays on the loop it is placed on.
    tcp::socket socket(asio::make_strand(st->loops.next()));
    auto [ec] = co_await st->acceptor.async_accept(socket, tuple);
    if (!st->acceptor.is_open() || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors or memory: the condition may pass, so wait.
      pause.expires_after(delay);
      co_await pause.async_wait(tuple);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    delay = std::chrono::milliseconds(5);
    if (st->full()) {
      st->refuse(socket);
      continue;
    }
    startSession(st, std::move(socket));
  }
  st->accepting = false;
}

}  // namespace

Dispatch compressHandlerSkipSSE(const Router& router, const Cors& cors, Request& req) {
  Dispatch d;
  const RequestMessage& msg = *req.msg;
  const bool compressible = !req.path.ends_with("/events");
  const Encoding encoding = compressible ? replyEncoding(msg) : Encoding::none;

  Response& res = d.response;
  if (Cors::isPreflight(req)) {
    res = cors.preflight(req);
  } else {
    Router::Match m = router.match(msg.method_string(), req.rawPath);
    if (m.stream) {
      req.values = std::move(m.values);
      d.stream = m.stream;
      if (compressible) addVary(d.streamHeaders, "Accept-Encoding");
      cors.addHeaders(req, d.streamHeaders);
      return d;
    }
    if (m.status == http::status::method_not_allowed) {
      res = methodNotAllowed(m.allow);
    } else if (!m.handler) {
      res = notFound();
    } else {
      req.values = std::move(m.values);
      res = (*m.handler)(req);
    }
    cors.addHeaders(req, res);
  }
  if (compressible) {
    addVary(res, "Accept-Encoding");
    if (auto s = compressResponse(encoding, msg.method(), res); !s) {
      log::warn("failed to compress response", {"error", s.error()}, {"ip", getRealIP(req)});
    }
  }
  return d;
}

webServer::webServer(io::Loops& loops, Cors cors, std::shared_ptr<const Router> router,
                     ServerOptions options)
    : state_(std::make_shared<State>(nullptr, loops, std::move(cors), std::move(router), options)) {
}

webServer::webServer(asio::io_context& ioc, Cors cors, std::shared_ptr<const Router> router,
                     ServerOptions options) {
  auto own = std::make_shared<io::Loops>(ioc);
  auto& loops = *own;
  state_ =
      std::make_shared<State>(std::move(own), loops, std::move(cors), std::move(router), options);
}

webServer::~webServer() = default;

asio::awaitable<Status> webServer::Start(std::string_view listen) {
  auto endpoint = co_await resolveListen(listen);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  if (auto bound = bindAcceptor(state_->acceptor, *endpoint, listen); !bound) co_return bound;
  beast::error_code ec;
  state_->endpoint = state_->acceptor.local_endpoint(ec);
  state_->accepting = true;
  asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_), asio::detached);
  co_return Status{};
}

asio::awaitable<void> webServer::Stop() {
  auto st = state_;
  {
    std::lock_guard lock(st->mu);
    st->stopping = true;
  }
  asio::post(st->acceptor.get_executor(), [st] {
    beast::error_code ec;
    st->acceptor.close(ec);
  });
  for (const auto& s : st->liveSessions()) {
    asio::post(s->stream().get_executor(), [s] { s->serverStopping(); });
  }

  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto waitUntil =
      [&](std::chrono::steady_clock::time_point deadline) -> asio::awaitable<bool> {
    while (!st->finished()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(tuple);
    }
    co_return true;
  };
  if (co_await waitUntil(std::chrono::steady_clock::now() + st->options.shutdownTimeout)) {
    log::info("http server shutdown");
    co_return;
  }
  log::warn("http server graceful shutdown failed", {"error", Error("context deadline exceeded")});
  // Nothing may outlive the server: close what is left and let it unwind.
  for (const auto& s : st->liveSessions()) {
    asio::post(s->stream().get_executor(), [s] { s->forceClose(); });
  }
  co_await waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

tcp::endpoint webServer::localEndpoint() const {
  return state_->endpoint;
}

size_t connectionCap(size_t openFiles, size_t servers, size_t loops) {
  constexpr size_t margin = 64;
  constexpr size_t least = 16;
  const size_t reserve = 2 * servers + 3 * loops + margin;
  return openFiles > reserve + least ? openFiles - reserve : least;
}

size_t openFilesLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(lim.rlim_cur);
}

Status raiseOpenFilesLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(text::errnoText(errno));
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(text::errnoText(errno));
  return {};
}

}  // namespace skerry::web
