#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "web/http/http_message.hpp"
#include "web/http/login_limit.hpp"
#include "web/http/login_memo.hpp"
#include "web/http/verified_logins.hpp"

namespace skerry::web {

// The user and password of an Authorization header of the Basic scheme.
struct BasicCredentials {
  std::string user;
  std::string password;
};

// Nothing when the header is absent, of another scheme, not base64 or has
// no ':' in it.
std::optional<BasicCredentials> parseBasicAuthorization(std::string_view header);

// The host part of Request::remote ("1.2.3.4:5", "[::1]:5"). X-Forwarded-For
// is not used, since any client can write one.
std::string peerHost(std::string_view remote);

// What failed logins are counted against: an IPv4 address, or the /64 of an
// IPv6 one, since one client commonly holds a whole /64.
std::string limitKey(std::string_view host);

// The login that every request must pass when users are configured: Basic
// authentication against bcrypt hashes, checked on threads of its own,
// verified pairs remembered (VerifiedLogins) and failures limited per
// address (LoginLimit).
class BasicAuth {
 public:
  // Each user's name and bcrypt hash, already validated.
  explicit BasicAuth(std::vector<std::pair<std::string, std::string>> users, size_t threads = 2);
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // Nothing when the request may pass; else the reply to send instead: 401
  // with the Basic challenge, or 429 with Retry-After. Each failed password
  // is logged once at WARN with `user` and `ip`.
  boost::asio::awaitable<std::optional<Response>> check(const Request& req);
  // The same, remembering in `memo` what the connection passed with.
  boost::asio::awaitable<std::optional<Response>> check(const Request& req, LoginMemo& memo);
  // Whether the request carries what the connection passed with lately:
  // then it passes at once.
  static bool remembered(const Request& req, const LoginMemo& memo);

  // The checks of passwords so far, for tests and benchmarks.
  size_t passwordChecks() const { return checks_; }

  // Checks waiting for a thread at most; past that a login is answered 503
  // at once, so that guesses from many addresses cannot queue up minutes
  // of bcrypt in front of a real user's login.
  static constexpr size_t maxWaiting = 64;

 private:
  // On the check pool; the hash of an unknown user is that of the first
  // one, so that unknown names take as long as known ones.
  bool verify(const BasicCredentials& c) const;
  boost::asio::awaitable<bool> verifyOffLoop(BasicCredentials c);

  std::vector<std::pair<std::string, std::string>> users_;
  VerifiedLogins verified_;
  LoginLimit limit_;
  std::atomic<size_t> checks_{0};
  std::atomic<size_t> waiting_{0};
  std::shared_ptr<boost::asio::thread_pool> pool_;
};

// 401 Unauthorized with `WWW-Authenticate: Basic realm="sabrel-skerry",
// charset="UTF-8"`.
Response unauthorized();

}  // namespace skerry::web
