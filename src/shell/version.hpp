#pragma once

#include <string>
#include <string_view>

namespace skerry::shell {

// The version text from the build identification, each part possibly empty:
// "v2.1.0 (abc1234) 2025-01-31T10:00:00Z", or "devel ()" when nothing is known.
std::string versionText(std::string_view version, std::string_view commit,
                        std::string_view revision, std::string_view time);

// The version text of this build.
std::string mkversion();

}  // namespace skerry::shell
