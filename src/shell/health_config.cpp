/*
 * Checks the health limits and fills in the unset ones, driven by two tables of key names and
 * member pointers, one for durations and one for integers. Both methods loop over the same tables,
 * so a new limit needs a row here to be validated and to receive its default.
 */
#include "shell/health_config.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "text/duration.hpp"

namespace skerry::shell {

namespace {

using std::chrono::nanoseconds;

constexpr std::array<std::pair<std::string_view, nanoseconds healthConfig::*>, 5> durations{{
    {"ReplicationLag", &healthConfig::ReplicationLag},
    {"BlockedFor", &healthConfig::BlockedFor},
    {"IdleInTransaction", &healthConfig::IdleInTransaction},
    {"InactiveSlotFor", &healthConfig::InactiveSlotFor},
    {"SubscriptionErrorWindow", &healthConfig::SubscriptionErrorWindow},
}};

constexpr std::array<std::pair<std::string_view, int64_t healthConfig::*>, 4> numbers{{
    {"LongQueries", &healthConfig::LongQueries},
    {"ArchiveFailures", &healthConfig::ArchiveFailures},
    {"InactiveSlotWAL", &healthConfig::InactiveSlotWAL},
    {"WraparoundAge", &healthConfig::WraparoundAge},
}};

}  // namespace

Status healthConfig::IsValid() const {
  // A value of -1ns turns into 2^64 - 1 when cast, far above the seven-day limit, so one
  // comparison rejects both ends. Zero passes, as it stands for unset.
  for (const auto& [key, member] : durations) {
    const nanoseconds value = this->*member;
    // Compared as unsigned so that negative durations fail the upper limit.
    if (static_cast<uint64_t>(value.count()) > static_cast<uint64_t>(maxHealthDuration.count())) {
      return fail(fmt::format("invalid Health.{} of {}, must be <= {}", key,
                              text::durationText(value), text::durationText(maxHealthDuration)));
    }
  }
  // Runs after the durations, so a bad duration is reported before a bad number.
  for (const auto& [key, member] : numbers) {
    if (this->*member < 0) {
      return fail(fmt::format("invalid Health.{} of {}, must be >= 0", key, this->*member));
    }
  }
  return {};
}

healthConfig healthConfig::effective() const {
  // Filling a copy leaves the configured zeros in place.
  healthConfig out = *this;
  for (const auto& [key, member] : durations) {
    if (out.*member == nanoseconds{0}) out.*member = defaultHealth.*member;
  }
  for (const auto& [key, member] : numbers) {
    if (out.*member == 0) out.*member = defaultHealth.*member;
  }
  return out;
}

}  // namespace skerry::shell
