#include "pg/blocking.hpp"

#include <thread>
#include <utility>

namespace skerry::pg {

BlockingPool::BlockingPool(std::size_t maxThreads, Overflow overflow)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = std::max<std::size_t>(maxThreads, 1);
  state_->overflow = overflow;
}

BlockingPool::~BlockingPool() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->wake.notify_all();
  // Idle threads leave at once. A thread inside a call may never come back
  // (a cancel request to a host that swallows packets): it is detached and
  // keeps the state alive; the end of the process ends it.
  state_->left.wait(lock, [&] { return state_->threads == state_->busy; });
}

bool BlockingPool::post(std::function<void()> fn) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return false;
  const std::size_t waiting = state_->queue.size();
  if (state_->idle > waiting) {
    state_->queue.push_back(std::move(fn));
    state_->wake.notify_one();
    return true;
  }
  if (state_->threads < state_->maxThreads) {
    state_->queue.push_back(std::move(fn));
    ++state_->threads;
    std::thread(&BlockingPool::serve, state_).detach();
    return true;
  }
  if (state_->overflow == Overflow::refuse) return false;
  state_->queue.push_back(std::move(fn));
  return true;
}

void BlockingPool::serve(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty()) {
      if (state->stopping) break;
      ++state->idle;
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      --state->idle;
      continue;
    }
    auto fn = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->busy;
    lock.unlock();
    fn();
    fn = nullptr;  // what the call held goes before the lock is taken again
    lock.lock();
    --state->busy;
  }
  --state->threads;
  state->left.notify_all();
}

}  // namespace skerry::pg
