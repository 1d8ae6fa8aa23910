#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

namespace skerry::web {

// The (user, password) pairs verified lately, so that a dashboard's many
// requests cost one bcrypt. A pair is held only as a keyed hash (BLAKE2b
// with a key made at start-up), never as text; it is forgotten `ttl` after
// its verification, and the oldest goes when `capacity` are held. Shared by
// every loop.
class VerifiedLogins {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes defaultTtl{5};
  static constexpr size_t defaultCapacity = 1024;

  explicit VerifiedLogins(std::chrono::nanoseconds ttl = defaultTtl,
                          size_t capacity = defaultCapacity);

  bool contains(std::string_view user, std::string_view password, Clock::time_point now) const;
  void remember(std::string_view user, std::string_view password, Clock::time_point now);
  size_t size() const;

 private:
  using Digest = std::array<std::uint8_t, 32>;
  Digest digest(std::string_view user, std::string_view password) const;

  std::array<std::uint8_t, 32> key_;
  std::chrono::nanoseconds ttl_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::map<Digest, Clock::time_point> verifiedAt_;
};

}  // namespace skerry::web
