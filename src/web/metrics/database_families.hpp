#pragma once

#include <span>

#include "web/metrics/family_table.hpp"

namespace skerry::web {

// The per-database families, named, labelled and typed as postgres_exporter
// serves them, in the order they are listed.
std::span<const Entry> databaseFamilies();

}  // namespace skerry::web
