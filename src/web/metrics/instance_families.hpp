#pragma once

#include <span>

#include "web/metrics/exposition.hpp"
#include "web/metrics/family_table.hpp"

namespace skerry::web {

// The server-wide families that postgres_exporter serves by default, under
// its names, label names and types, each series labelled `server` as well:
// the background writer and checkpointer counters, the settings, the
// version, archiving age, replication slots and senders, replay age and
// the last cycle's error.
void renderInstanceFamilies(Exposition& e, std::span<const View> views);

}  // namespace skerry::web
