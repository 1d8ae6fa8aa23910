#pragma once

#include <string_view>

#include "error.hpp"

namespace skerry::shell {

// Sends one state such as "READY=1" to the service manager: one datagram to
// the Unix socket that NOTIFY_SOCKET names, a path or an abstract name
// written with a leading "@". Does nothing when the variable is unset or
// empty, so that a daemon started by hand behaves as before.
Status notifyServiceManager(std::string_view state);

}  // namespace skerry::shell
