#pragma once

#include <string_view>

namespace skerry::collector {

// Whether the text of the archive_mode setting turns archiving on: exactly
// "on" or "always".
bool archivingEnabled(std::string_view archiveMode);

}  // namespace skerry::collector
