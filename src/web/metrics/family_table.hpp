#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/server_data.hpp"
#include "web/metrics/exposition.hpp"

namespace skerry::web {

// One configured server during one scrape.
struct View {
  std::string_view name;
  const std::vector<std::string>* tags;
  const model::serverData* data;  // null before its first snapshot

  // Connected in its last cycle: only then do the sections' values mean anything.
  bool live() const { return data != nullptr && data->Error.empty(); }
};

// Writes one family's samples of one server.
using Emit = void (*)(Exposition&, const View&);

struct Entry {
  Family family;
  Emit emit;
};

}  // namespace skerry::web
