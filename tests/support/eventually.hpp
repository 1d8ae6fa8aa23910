#pragma once

#include <chrono>
#include <thread>

namespace skerry::testing {

// Polls `check` every 200 ms until it holds or `timeout` passes; tells whether it held.
template <class Check>
bool eventually(Check check, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

}  // namespace skerry::testing
