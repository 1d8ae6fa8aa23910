#pragma once

#include <optional>
#include <string_view>

#include "model/setting_value.hpp"

namespace skerry::collector {

// One row of pg_settings as a metric: booleans as 1 or 0, memory in bytes
// and times in seconds with the unit's suffix on the name, -1 kept as the
// "no limit" it means. Nothing for a value that is not a number, nor for a
// name that Prometheus's lint rejects.
std::optional<model::settingValue> settingValueOf(std::string_view name, std::string_view setting,
                                                  std::string_view unit, std::string_view vartype,
                                                  std::string_view shortDesc);

}  // namespace skerry::collector
