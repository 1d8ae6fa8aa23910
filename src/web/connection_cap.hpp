#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "error.hpp"

namespace skerry::web {

// The cap on HTTP connections under the open-files limit `openFiles`: what
// is left after a reserve of two descriptors per server and three per
// event loop, and a margin for the process's own (log file, listener).
size_t connectionCap(size_t openFiles, size_t servers, size_t loops);
// The process's open-files limit now.
size_t openFilesLimit();

// Lifts the soft limit of open files to the hard limit: each client holds
// one descriptor, and thousands of open dashboards must not hit the usual
// soft limit of 1024.
Status raiseOpenFilesLimit();

// The record of connections closed over the cap: one WARN for a burst
// (refusals less than 10 s apart), and one a minute while it lasts. Used
// by the acceptor alone.
class RefusalLog {
 public:
  explicit RefusalLog(size_t limit) : limit_(limit) {}
  void refused(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  size_t limit_;
  std::chrono::steady_clock::time_point lastRefusal_;
  std::chrono::steady_clock::time_point lastRecord_;
  uint64_t unrecorded_ = 0;
};

}  // namespace skerry::web
