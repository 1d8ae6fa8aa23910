#pragma once

#include <cstdint>

#include "error.hpp"

namespace skerry::model {
struct serverData;
}

namespace skerry::collector {

// The transactions per second between the previous snapshot and this one,
// truncated toward zero; 0 when the clock did not move forward, an error
// when the rate has no int64 value.
Result<int64_t> transactionsPerSecond(const model::serverData& d, const model::serverData& prev);

}  // namespace skerry::collector
