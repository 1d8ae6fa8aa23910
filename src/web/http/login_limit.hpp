#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace skerry::web {

// Failed logins per client address: `maxFailures` within `window`, and the
// address is refused for `lockout`. A password check counts as a failure
// from the moment it starts, so that checks running side by side cannot
// pass the limit; a success takes its count back. At most `capacity`
// addresses are tracked; past that, new addresses share one count, so that
// a flood from many addresses cannot grow the table. Shared by every loop.
class LoginLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t maxFailures = 10;
  static constexpr std::chrono::seconds window{60};
  static constexpr std::chrono::seconds lockout{60};
  static constexpr size_t defaultCapacity = 4096;

  explicit LoginLimit(size_t capacity = defaultCapacity) : capacity_(capacity) {}

  // A password check that may start, to be ended by `end`.
  struct Attempt {
    std::string address;
    bool shared = false;  // counted in the shared count
  };

  // The time the address must wait before it may try again; nothing when
  // it may try now.
  std::optional<std::chrono::seconds> refusedFor(std::string_view address,
                                                 Clock::time_point now) const;
  // Starts a check: the attempt, or the time to wait (see refusedFor).
  struct Begun {
    std::optional<Attempt> attempt;
    std::chrono::seconds retryAfter{0};
  };
  Begun begin(std::string_view address, Clock::time_point now);
  // Ends a check; true when this failure is the one that locks the address
  // out.
  bool end(const Attempt& attempt, bool succeeded, Clock::time_point now);

  size_t addresses() const;

 private:
  struct Count {
    Clock::time_point windowStart{};
    size_t failures = 0;
    size_t running = 0;
    Clock::time_point lockedUntil{};
  };
  static std::optional<std::chrono::seconds> waitFor(const Count& c, Clock::time_point now);
  static bool idle(const Count& c, Clock::time_point now);
  const Count* find(std::string_view address) const;

  size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Count> counts_;
  Count shared_;
};

}  // namespace skerry::web
