#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace skerry::web {

// An HTTP date in IMF-fixdate, RFC 850 or asctime form, always GMT.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// IMF-fixdate of the time truncated to whole seconds:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point time);

// The Date header of a reply sent now, formatted once per second and thread.
std::string_view httpDateNow();

// The zero time and the Unix epoch both mean "unknown": no Last-Modified.
bool unknownTime(std::chrono::system_clock::time_point t);

}  // namespace skerry::web
