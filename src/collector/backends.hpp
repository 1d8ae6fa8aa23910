#pragma once

#include <vector>

#include "model/server_data.hpp"

namespace skerry::collector {

// Folds the rows of the blocked-backends query, ordered by waiting and then
// by other process ID, into one entry per waiting backend: the entry copies
// the first row of its run and lists the other side of every row of it.
std::vector<model::blockedBEInfo> groupBlocked(std::vector<model::combinedRow> rows);

}  // namespace skerry::collector
