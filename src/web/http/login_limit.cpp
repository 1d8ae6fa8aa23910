/*
 * Counts password checks per address under one mutex. A caller pairs each attempt handed out by
 * `begin` with one `end`, which turns the running check into a failure or, on success, just drops
 * it. refusedFor and begin both judge a count through `waitFor`, so they agree on the limit.
 */
#include "web/http/login_limit.hpp"

namespace skerry::web {

namespace {

std::chrono::seconds roundUp(LoginLimit::Clock::duration d) {
  // Rounded up, so that a client that waits this long does not come back a fraction too early:
  // 59.2 s becomes 60 s.
  const auto s = std::chrono::ceil<std::chrono::seconds>(d);
  return s < std::chrono::seconds(1) ? std::chrono::seconds(1) : s;
}

}  // namespace

// With 7 failures and 3 checks running in a window begun 20 s ago, the answer is 40 s.
std::optional<std::chrono::seconds> LoginLimit::waitFor(const Count& c, Clock::time_point now) {
  if (c.lockedUntil > now) return roundUp(c.lockedUntil - now);
  const bool inWindow = now - c.windowStart < window;
  // Checks still running would reach the limit: wait for the window's end.
  if (inWindow && c.failures + c.running >= maxFailures)
    return roundUp(c.windowStart + window - now);
  return std::nullopt;
}

bool LoginLimit::idle(const Count& c, Clock::time_point now) {
  // Erasing such a count loses nothing: begin would start a fresh window for it anyway.
  return c.running == 0 && c.lockedUntil <= now && now - c.windowStart >= window;
}

const LoginLimit::Count* LoginLimit::find(std::string_view address) const {
  const auto it = counts_.find(std::string(address));
  if (it != counts_.end()) return &it->second;
  // With a full table, an unknown address is judged by the shared count.
  return counts_.size() >= capacity_ ? &shared_ : nullptr;
}

std::optional<std::chrono::seconds> LoginLimit::refusedFor(std::string_view address,
                                                           Clock::time_point now) const {
  std::lock_guard lock(mu_);
  const Count* c = find(address);
  return c == nullptr ? std::nullopt : waitFor(*c, now);
}

LoginLimit::Begun LoginLimit::begin(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Attempt attempt{std::string(address)};
  auto it = counts_.find(attempt.address);
  if (it == counts_.end() && counts_.size() >= capacity_) {
    std::erase_if(counts_, [&](const auto& e) { return idle(e.second, now); });
  }
  Count* c = nullptr;
  if (it != counts_.end()) {
    c = &it->second;
  } else if (counts_.size() < capacity_) {
    c = &counts_.emplace(attempt.address, Count{now}).first->second;
  } else {
    attempt.shared = true;
    c = &shared_;
  }
  if (auto wait = waitFor(*c, now)) return {std::nullopt, *wait};
  if (now - c->windowStart >= window) {
    c->windowStart = now;
    c->failures = 0;
  }
  // Counted under the same lock as the check above, so two callers cannot both take the last
  // place.
  ++c->running;
  return {std::move(attempt), std::chrono::seconds(0)};
}

bool LoginLimit::end(const Attempt& attempt, bool succeeded, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Count* c = &shared_;
  if (!attempt.shared) {
    // Counts with running checks are never dropped.
    c = &counts_.find(attempt.address)->second;
  }
  --c->running;
  if (succeeded) return false;
  // The check may have outlasted its window; its failure then counts as the first of a new one.
  if (now - c->windowStart >= window) {
    c->windowStart = now;
    c->failures = 0;
  }
  ++c->failures;
  // Checks that fail during a lockout neither extend it nor report it again.
  if (c->failures < maxFailures || c->lockedUntil > now) return false;
  c->lockedUntil = now + lockout;
  return true;
}

size_t LoginLimit::addresses() const {
  std::lock_guard lock(mu_);
  return counts_.size();
}

}  // namespace skerry::web
