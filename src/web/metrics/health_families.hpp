#pragma once

#include <span>
#include <string_view>

#include "web/metrics/exposition.hpp"

namespace skerry::model {
struct serverData;
}

namespace skerry::web {

// Writes one series of a family for one server; `data` is its snapshot,
// null before the first.
using HealthEmit = void (*)(Exposition&, std::string_view server, const model::serverData* data);

struct HealthFamily {
  Family family;
  HealthEmit emit;
};

// The families of the long-running queries, in the order they are written.
std::span<const HealthFamily> healthFamilies();

// Each family of healthFamilies with a sample for every view that has one;
// a view is anything with a `name` and a `data` snapshot pointer.
template <class Views>
void renderHealthFamilies(Exposition& e, const Views& views) {
  for (const auto& f : healthFamilies()) {
    e.begin(f.family);
    for (const auto& v : views) f.emit(e, v.name, v.data);
  }
}

}  // namespace skerry::web
