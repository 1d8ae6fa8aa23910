#pragma once

#include <toml++/toml.h>

#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "shell/config.hpp"
#include "shell/web_config.hpp"

namespace skerry::shell {

// Decodes the [Web] table found at `key`. Its keys match as the other
// tables' do; the others are noted, with where they stand, in `notes`.
// "Users" is read elsewhere and passes unnoted.
Status decodeWebTable(const toml::node& node, std::string_view key, webType& web,
                      std::vector<std::pair<toml::source_position, ConfigWarning>>& notes);

}  // namespace skerry::shell
