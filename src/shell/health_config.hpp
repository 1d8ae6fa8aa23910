#pragma once

#include <chrono>
#include <cstdint>

#include "error.hpp"

namespace skerry::shell {

// How long a query may run before it counts as long-running, where neither
// the server nor the whole file sets LongQuery.
inline constexpr std::chrono::nanoseconds defaultLongQuery = std::chrono::minutes(1);
// The shortest LongQuery: the statement lists no query younger than this.
inline constexpr std::chrono::nanoseconds minLongQuery = std::chrono::seconds(1);
// The longest LongQuery and the longest duration of the [Health] table.
inline constexpr std::chrono::nanoseconds maxHealthDuration = std::chrono::hours(24 * 7);

// The limits past which the health page and route report a problem. The
// field names are the keys of the [Health] table; zero means "not set",
// and the effective value is then the built-in default.
struct healthConfig {
  // A standby's replay delay, or a primary's largest standby lag.
  std::chrono::nanoseconds ReplicationLag{0};
  // How long a backend may wait for a lock.
  std::chrono::nanoseconds BlockedFor{0};
  // How long a backend may sit idle in a transaction.
  std::chrono::nanoseconds IdleInTransaction{0};
  // How many long-running queries a server may have before it counts.
  int64_t LongQueries = 0;
  // Failed WAL archiving attempts since the last success.
  int64_t ArchiveFailures = 0;
  // How long a replication slot may be inactive, where the server tells.
  std::chrono::nanoseconds InactiveSlotFor{0};
  // WAL that an inactive replication slot may hold, in bytes.
  int64_t InactiveSlotWAL = 0;
  // Age of the oldest transaction ID that is not yet frozen.
  int64_t WraparoundAge = 0;
  // A subscription's error count that rose within this window.
  std::chrono::nanoseconds SubscriptionErrorWindow{0};

  // The first problem found, in field order.
  Status IsValid() const;
  // Every zero replaced by its default.
  healthConfig effective() const;
};

inline constexpr healthConfig defaultHealth{
    .ReplicationLag = std::chrono::minutes(1),
    .BlockedFor = std::chrono::seconds(30),
    .IdleInTransaction = std::chrono::minutes(5),
    .LongQueries = 1,
    .ArchiveFailures = 1,
    .InactiveSlotFor = std::chrono::minutes(1),
    .InactiveSlotWAL = int64_t{1} << 30,
    .WraparoundAge = 500'000'000,
    .SubscriptionErrorWindow = std::chrono::minutes(5),
};

}  // namespace skerry::shell
