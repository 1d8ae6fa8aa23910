#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace skerry::collector {

// The transaction ID of pg_control_checkpoint's next_xid, which comes with
// its epoch as epoch:ID.
Result<std::string> nextXidOf(std::string_view epochAndXid);

// A whole decimal number, failing with the texts of Go's strconv.ParseInt.
Result<int64_t> parseInt64(std::string_view text);

}  // namespace skerry::collector
