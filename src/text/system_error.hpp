#pragma once

#include <string>
#include <string_view>

namespace skerry::text {

// The text of a failed system call on a path, lower-case like the rest of
// our messages: "open /etc/x.toml: no such file or directory".
std::string systemError(std::string_view op, std::string_view path, int err);

// The system's message for an error number, first letter lower-cased.
std::string errnoText(int err);

}  // namespace skerry::text
