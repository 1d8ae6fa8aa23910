/*
 * Turns the process's descriptor limit into a cap on client connections, and thins out the log
 * records of connections closed over it.
 */
#include "web/connection_cap.hpp"

#include <sys/resource.h>

#include <cerrno>

#include "log/log.hpp"
#include "text/system_error.hpp"

namespace skerry::web {

size_t connectionCap(size_t openFiles, size_t servers, size_t loops) {
  constexpr size_t margin = 64;
  constexpr size_t least = 16;
  const size_t reserve = 2 * servers + 3 * loops + margin;
  // With 1024 files, 10 servers and 4 loops the reserve is 20 + 12 + 64 = 96, which leaves 928.
  // Comparing before subtracting keeps the unsigned difference from wrapping under a small limit.
  return openFiles > reserve + least ? openFiles - reserve : least;
}

size_t openFilesLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(lim.rlim_cur);
}

Status raiseOpenFilesLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(text::errnoText(errno));
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(text::errnoText(errno));
  return {};
}

void RefusalLog::refused(std::chrono::steady_clock::time_point now) {
  ++unrecorded_;
  // Every refusal moves lastRefusal_, so a steady trickle stays one burst and is logged again only
  // by the one-minute rule.
  const bool newBurst = now - lastRefusal_ >= std::chrono::seconds(10);
  lastRefusal_ = now;
  if (!newBurst && now - lastRecord_ < std::chrono::minutes(1)) return;
  log::warn("too many http connections, closing new ones", {"limit", static_cast<int64_t>(limit_)},
            {"closed", static_cast<int64_t>(unrecorded_)});
  lastRecord_ = now;
  unrecorded_ = 0;
}

}  // namespace skerry::web
