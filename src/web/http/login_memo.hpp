#pragma once

#include <chrono>
#include <string>

namespace skerry::web {

// The Authorization header that a connection passed the login with last,
// and when: a kept-alive client that sends it again passes without the
// shared state (whose locks every loop would take), until the pair's time
// in VerifiedLogins is over. Held by the connection, its own alone; the
// header is wiped when it is dropped.
struct LoginMemo {
  LoginMemo() = default;
  LoginMemo(const LoginMemo&) = delete;
  LoginMemo& operator=(const LoginMemo&) = delete;
  ~LoginMemo() { forget(); }

  void forget();

  std::string authorization;
  std::chrono::steady_clock::time_point verifiedAt{};
};

}  // namespace skerry::web
