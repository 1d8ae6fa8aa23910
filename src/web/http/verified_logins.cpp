/*
 * Remembers for a limited time the user and password pairs its caller reports, so that a repeated
 * login can be recognised by a lookup. The map holds a keyed digest and a time for each pair, not
 * the name or password. One mutex guards the map, and digests are computed before it is taken.
 */
#include "web/http/verified_logins.hpp"

#include <sodium.h>

#include <algorithm>

namespace skerry::web {

// The capacity is at least 1 because remember erases the oldest entry when full, and with 0 it
// would find none to erase. The random key makes digests differ from one object to the next.
VerifiedLogins::VerifiedLogins(std::chrono::nanoseconds ttl, size_t capacity)
    : ttl_(ttl), capacity_(std::max<size_t>(capacity, 1)) {
  if (sodium_init() < 0) std::abort();
  randombytes_buf(key_.data(), key_.size());
}

VerifiedLogins::Digest VerifiedLogins::digest(std::string_view user,
                                              std::string_view password) const {
  Digest out;
  crypto_generichash_state state;
  crypto_generichash_init(&state, key_.data(), key_.size(), out.size());
  // The length first, so that ("ab", "c") and ("a", "bc") differ.
  const auto length = static_cast<std::uint64_t>(user.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&length), sizeof length);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(user.data()),
                            user.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

bool VerifiedLogins::contains(std::string_view user, std::string_view password,
                              Clock::time_point now) const {
  const Digest d = digest(user, password);
  std::lock_guard lock(mu_);
  const auto it = verifiedAt_.find(d);
  // An age equal to ttl_ counts as expired, as it does in remember.
  return it != verifiedAt_.end() && now - it->second < ttl_;
}

void VerifiedLogins::remember(std::string_view user, std::string_view password,
                              Clock::time_point now) {
  const Digest d = digest(user, password);
  std::lock_guard lock(mu_);
  // A pair already in the map is only refreshed, so it evicts nothing.
  if (verifiedAt_.size() >= capacity_ && !verifiedAt_.contains(d)) {
    std::erase_if(verifiedAt_, [&](const auto& e) { return now - e.second >= ttl_; });
    if (verifiedAt_.size() >= capacity_) {
      verifiedAt_.erase(
          std::ranges::min_element(verifiedAt_, {}, [](const auto& e) { return e.second; }));
    }
  }
  verifiedAt_[d] = now;
}

// Expired entries count until remember drops them.
size_t VerifiedLogins::size() const {
  std::lock_guard lock(mu_);
  return verifiedAt_.size();
}

}  // namespace skerry::web
