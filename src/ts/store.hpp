#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "ts/series.hpp"

namespace skerry::ts {

// Whether id matches ^[a-zA-Z_][a-zA-Z0-9_\-\.]{0,64}$: 1 to 65 ASCII characters.
bool validSeriesID(std::string_view id);

// Named series of one collector, created by their first Add and kept for the store's life.
// The list has no lock: every call comes from the collector that owns the store.
class Store {
 public:
  Status Add(std::string_view id, Clock::time_point t, double v);
  // The growth of series id over [from, to] (see Series::QueryGrowth).
  Result<double> QueryGrowth(std::string_view id, Clock::time_point from,
                             Clock::time_point to) const;
  void Expire(Clock::time_point now);

 private:
  Series* find(std::string_view id) const;

  // A collector keeps six series: scanning them, comparing lengths first, costs less than
  // hashing the ID (27 against 40 ns per Add). Series do not move, so each has its own block.
  std::vector<std::pair<std::string, std::unique_ptr<Series>>> m_;
};

}  // namespace skerry::ts
