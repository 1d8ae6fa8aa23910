#include "log/buffer_pool.hpp"

#include <cstddef>
#include <mutex>
#include <vector>

namespace skerry::log {

namespace {

constexpr size_t newCapacity = 1024;
constexpr size_t maxKeptCapacity = 16384;
// Idle buffers beyond this many are dropped: more than that are only in use
// at once after a burst of threads that will not come back soon.
constexpr size_t maxIdle = 64;

struct Pool {
  std::mutex mu;
  std::vector<std::string> idle;
};

Pool& pool() {
  static Pool* p = [] {
    auto* created = new Pool;  // never destroyed: records may be written during exit
    created->idle.reserve(maxIdle);
    return created;
  }();
  return *p;
}

}  // namespace

std::string allocBuf() {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      std::string buf = std::move(p.idle.back());
      p.idle.pop_back();
      return buf;
    }
  }
  std::string buf;
  buf.reserve(newCapacity);
  return buf;
}

void freeBuf(std::string&& buf) {
  if (buf.capacity() > maxKeptCapacity) return;
  buf.clear();
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  if (p.idle.size() < maxIdle) p.idle.push_back(std::move(buf));
}

}  // namespace skerry::log
