#pragma once

#include <cstdint>
#include <optional>

namespace skerry::web {

// The figures behind the standard process_* families, read from /proc
// without allocating; a figure that cannot be read is absent.
struct ProcessStats {
  std::optional<double> cpuSeconds;
  std::optional<double> residentBytes;
  std::optional<double> virtualBytes;
  std::optional<double> startTimeSeconds;  // Unix time
  std::optional<int64_t> openFds;
  std::optional<int64_t> maxFds;
};

ProcessStats readProcessStats();

}  // namespace skerry::web
