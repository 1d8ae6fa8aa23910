#pragma once

#include <cstdint>
#include <string_view>

namespace skerry::collector {

// The statements that read the background writer's and the checkpointer's
// counters on a server version. Before 170000 the bgwriter's statement
// reads the checkpointer's counters too, and the checkpointer's is empty.
std::string_view bgwriterQuery(int64_t versionNum);
std::string_view checkpointerQuery(int64_t versionNum);

}  // namespace skerry::collector
