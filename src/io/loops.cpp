#include "io/loops.hpp"

#include <algorithm>
#include <thread>

namespace skerry::io {

Loops::Loops(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  owned_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // One thread runs each loop; other threads still post into it (results
    // of blocking calls, stop requests), so it keeps its locks.
    owned_.push_back(std::make_unique<asio::io_context>(1));
    loops_.push_back(owned_.back().get());
    guards_.push_back(asio::make_work_guard(*owned_.back()));
  }
}

Loops::Loops(asio::io_context& loop) : loops_{&loop} {}

Loops::~Loops() {
  stop();
}

asio::io_context& Loops::next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void Loops::run() {
  std::vector<std::jthread> threads;
  threads.reserve(loops_.size() - 1);
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([loop = loops_[i]] { loop->run(); });
  }
  loops_.front()->run();
  // The first loop ends on `stop`, which ends the others too.
}

void Loops::stop() {
  // A loop of the caller's is the caller's to stop.
  if (owned_.empty()) return;
  for (auto& guard : guards_) guard.reset();
  for (auto* loop : loops_) loop->stop();
}

}  // namespace skerry::io
