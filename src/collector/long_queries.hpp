#pragma once

#include <chrono>
#include <vector>

#include "model/server_data.hpp"

namespace skerry::collector {

// The queries of `rows`, longest first, that have run for at least `limit`.
std::vector<model::longQueryInfo> keepLongRunning(std::vector<model::longQueryInfo> rows,
                                                  std::chrono::nanoseconds limit);

// The values that the health rules read across cycles: when the current
// outage began, the failed archiving count at the last success, and when
// each subscription's error counts last rose. `prev` is the previous
// snapshot, connected or not, or null.
void carryHealthState(model::serverData& d, const model::serverData* prev);

}  // namespace skerry::collector
