#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace skerry::collector {

// One text of a statement that changed between server versions, used from
// `minVersion` (as in server_version_num) until a later variant takes over.
// An empty text means that such servers have no such statement.
struct Variant {
  int64_t minVersion;
  std::string_view sql;
};

// The text of the variant with the highest minVersion not above versionNum;
// empty when none applies.
constexpr std::string_view pick(std::span<const Variant> variants, int64_t versionNum) {
  const Variant* best = nullptr;
  for (const Variant& v : variants) {
    if (v.minVersion <= versionNum && (best == nullptr || v.minVersion > best->minVersion)) {
      best = &v;
    }
  }
  return best == nullptr ? std::string_view() : best->sql;
}

}  // namespace skerry::collector
