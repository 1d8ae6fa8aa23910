/*
 * Checks the Basic login of a request, from the cheapest test to the dearest. A connection's memo
 * may pass it at once; otherwise come the address limit, the parsed header, the remembered pairs
 * and last a password check on the thread pool. The coroutine waits for that check without
 * blocking its loop, and the outcome goes back to the limit and, on success, to the remembered
 * pairs.
 */
#include "web/http/basic_auth.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/client_text.hpp"
#include "log/limiter.hpp"
#include "text/ascii.hpp"
#include "web/http/password_check.hpp"

namespace skerry::web {

namespace asio = boost::asio;

std::optional<BasicCredentials> parseBasicAuthorization(std::string_view header) {
  header = text::trimBytes(header, text::ows);
  constexpr std::string_view scheme = "basic";
  // The size test comes first because the last condition reads the byte right after the scheme.
  if (header.size() <= scheme.size() ||
      !text::equalsNoCase(header.substr(0, scheme.size()), scheme) ||
      (header[scheme.size()] != ' ' && header[scheme.size()] != '\t')) {
    return std::nullopt;
  }
  const std::string_view token = text::trimBytes(header.substr(scheme.size()), text::ows);
  // Base64 decodes to fewer bytes than it has characters, so the token's size is room enough; n
  // then gives the real length.
  std::string decoded(token.size(), '\0');
  size_t n = 0;
  // With no end pointer given, libsodium fails on trailing characters that it cannot decode, so a
  // token with junk after it is refused.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                        token.data(), token.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  decoded.resize(n);
  // The first colon splits, so a password may contain colons but a user name may not: "dTpwOnE="
  // decodes to "u:p:q", which gives user "u" and password "p:q".
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    sodium_memzero(decoded.data(), decoded.size());
    return std::nullopt;
  }
  BasicCredentials c{decoded.substr(0, colon), decoded.substr(colon + 1)};
  sodium_memzero(decoded.data(), decoded.size());
  return c;
}

std::string peerHost(std::string_view remote) {
  // The last colon precedes the port, so "[::1]:5" gives "[::1]" and then "::1" without its
  // brackets.
  std::string_view host = remote.substr(0, remote.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string limitKey(std::string_view host) {
  boost::system::error_code ec;
  // A zone (fe80::1%eth0) is no part of the prefix.
  const auto v6 = asio::ip::make_address_v6(std::string(host.substr(0, host.find('%'))), ec);
  // Whatever does not parse as IPv6, such as an IPv4 address, is its own key.
  if (ec) return std::string(host);
  auto bytes = v6.to_bytes();
  // Keeps the first 8 of 16 bytes: 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::make_address_v6(bytes).to_string() + "/64";
}

Response unauthorized() {
  Response res = textReply(http::status::unauthorized, "401 Unauthorized");
  res.set(http::field::www_authenticate, R"(Basic realm="sabrel-skerry", charset="UTF-8")");
  return res;
}

namespace {

Response busy() {
  Response res = textReply(http::status::service_unavailable, "503 Service Unavailable");
  res.set(http::field::retry_after, "1");
  return res;
}

Response tooManyRequests(std::chrono::seconds retryAfter) {
  Response res = textReply(http::status::too_many_requests, "429 Too Many Requests");
  res.set(http::field::retry_after, std::to_string(retryAfter.count()));
  return res;
}

}  // namespace

BasicAuth::BasicAuth(std::vector<std::pair<std::string, std::string>> users, size_t threads)
    : users_(std::move(users)), pool_(std::make_shared<asio::thread_pool>(threads)) {}

BasicAuth::~BasicAuth() {
  // Stopping abandons the checks still queued; joining waits for those running, which use this
  // object.
  pool_->stop();
  pool_->join();
}

bool BasicAuth::verify(const BasicCredentials& c) const {
  const std::pair<std::string, std::string>* user = nullptr;
  // The loop does not stop at a match, so its length does not depend on the name's position.
  for (const auto& u : users_) {
    if (u.first == c.user) user = &u;
  }
  // Needs at least one configured user, as an unknown name is checked against the first hash.
  const bool matches = passwordMatches(c.password, user ? user->second : users_.front().second);
  // An unknown name fails even when its password matches that borrowed hash.
  return user != nullptr && matches;
}

// The check runs on the pool; the caller's coroutine waits on a timer of its
// own loop that the pool cancels when done, so that it resumes where it was.
asio::awaitable<bool> BasicAuth::verifyOffLoop(BasicCredentials c) {
  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    std::mutex mutex;
    bool result = false;
    bool done = false;
    asio::steady_timer* waiter = nullptr;  // null once the waiter has gone
    asio::any_io_executor ex;
  };
  asio::steady_timer wake(ex);
  auto shared = std::make_shared<Shared>();
  shared->waiter = &wake;
  shared->ex = ex;
  // Also when the frame is destroyed unresumed, as a stopped loop does.
  struct Leave {
    Shared& s;
    // The pool's task may outlive this frame and its timer. Clearing the pointer under the mutex
    // keeps the task from reaching a timer that is gone.
    ~Leave() {
      std::lock_guard lock(s.mutex);
      s.waiter = nullptr;
      s.ex = {};
    }
  } leave{*shared};
  ++checks_;
  ++waiting_;
  asio::post(*pool_, [this, shared, c = std::move(c)]() mutable {
    // Counts only checks that no thread has taken yet, so running ones do not use up maxWaiting.
    --waiting_;
    const bool ok = verify(c);
    sodium_memzero(c.password.data(), c.password.size());
    std::lock_guard lock(shared->mutex);
    shared->result = ok;
    shared->done = true;
    if (shared->waiter) {
      // An asio timer must not be used from two threads at once, so the cancel is posted to the
      // waiter's executor. The pointer is tested again there because the coroutine may have seen
      // done and left before the posted call runs.
      asio::post(shared->ex, [shared] {
        if (shared->waiter) shared->waiter->cancel();
      });
    }
  });
  // The pool cancels the wait when the check is done; a wait that ends
  // otherwise is only waited again.
  for (;;) {
    {
      // Tested before the first wait too, since the check may finish before the coroutine gets
      // there.
      std::lock_guard lock(shared->mutex);
      if (shared->done) co_return shared->result;
    }
    wake.expires_after(std::chrono::hours(1));
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool BasicAuth::remembered(const Request& req, const LoginMemo& memo) {
  const std::string_view header = req.header(http::field::authorization);
  // An empty memo means nothing is remembered; without that test, a request with no Authorization
  // header would equal it. The sizes must agree before the comparison, which reads that many bytes
  // from both and takes the same time wherever they differ.
  return !memo.authorization.empty() && header.size() == memo.authorization.size() &&
         std::chrono::steady_clock::now() - memo.verifiedAt < VerifiedLogins::defaultTtl &&
         sodium_memcmp(header.data(), memo.authorization.data(), header.size()) == 0;
}

asio::awaitable<std::optional<Response>> BasicAuth::check(const Request& req, LoginMemo& memo) {
  // A hit does not renew verifiedAt, so the full check returns once defaultTtl has passed since
  // the last one.
  if (remembered(req, memo)) co_return std::nullopt;
  std::optional<Response> refused = co_await check(req);
  // Runs after a refusal too, so that the connection does not go on passing with its earlier
  // login.
  memo.forget();
  if (!refused) {
    memo.authorization = req.header(http::field::authorization);
    memo.verifiedAt = std::chrono::steady_clock::now();
  }
  co_return refused;
}

asio::awaitable<std::optional<Response>> BasicAuth::check(const Request& req) {
  const std::string address = peerHost(req.remote);
  const std::string key = limitKey(address);
  auto now = LoginLimit::Clock::now();
  // Comes before the header is read, so a refused address gets 429 even with the right password.
  if (const auto wait = limit_.refusedFor(key, now)) co_return tooManyRequests(*wait);
  auto credentials = parseBasicAuthorization(req.header(http::field::authorization));
  // A request without usable credentials gets the challenge and is not counted as an attempt.
  if (!credentials) co_return unauthorized();
  if (verified_.contains(credentials->user, credentials->password, now)) co_return std::nullopt;
  // Tested before begin, so a login turned away as busy does not count against its address.
  if (waiting_ >= maxWaiting) co_return busy();

  const LoginLimit::Begun begun = limit_.begin(key, now);
  if (!begun.attempt) co_return tooManyRequests(begun.retryAfter);
  const std::string user = credentials->user;
  // The pool gets a copy of its own and wipes it; the original is still needed for remember below.
  BasicCredentials copy = *credentials;
  const bool ok = co_await verifyOffLoop(std::move(copy));
  // Read again because the check may have waited in the pool's queue; the limit and the remembered
  // pair should count from its end.
  now = LoginLimit::Clock::now();
  // Reports success as well as failure, so that each finished check closes the attempt it began.
  const bool lockedOut = limit_.end(*begun.attempt, ok, now);
  if (ok) {
    verified_.remember(credentials->user, credentials->password, now);
    sodium_memzero(credentials->password.data(), credentials->password.size());
    co_return std::nullopt;
  }
  sodium_memzero(credentials->password.data(), credentials->password.size());
  log::clientWarn("http authentication failed", {"user", log::ClientText(user)},
                  {"ip", log::ClientText(address)});
  if (lockedOut) {
    log::clientWarn("too many failed http authentications, refusing the address for a minute",
                    {"ip", log::ClientText(address)});
  }
  co_return unauthorized();
}

}  // namespace skerry::web
