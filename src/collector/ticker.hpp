#pragma once

#include <chrono>

namespace skerry::collector {

// A refresh ticker fires on a fixed schedule (start + k * period). A firing
// that comes due while a cycle runs is kept, at most one; the others are
// dropped. Given the firing `due` taken at `now` (due <= now), this gives the
// next schedule point after `now`.
template <class TimePoint, class Duration>
TimePoint nextFiring(TimePoint due, TimePoint now, Duration period) {
  return due + period * ((now - due) / period + 1);
}

}  // namespace skerry::collector
