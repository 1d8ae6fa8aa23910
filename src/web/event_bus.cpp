/*
 * Fans each published event out to a queue per subscriber and tracks how many queues are full. The
 * bus lock guards the list of subscribers, and each subscription's own lock guards its queue;
 * where both are held, the bus lock is taken first. A reader pops until it gets nullptr, which
 * arms one notification for the next push.
 */
#include "web/event_bus.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/writer.hpp"
#include "log/log.hpp"

namespace skerry::web {

namespace asio = boost::asio;

sseEvent EventBus::Subscription::pop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    // Armed under the lock that found the queue empty, so no push can slip in between unnoticed.
    armed_ = true;
    return nullptr;
  }
  // Only the step from maxQueued to maxQueued - 1 lowers the count, mirroring push. After a
  // cancel, drop has already settled it.
  if (queue_.size() == maxQueued && !cancelled_) fullQueues_->fetch_sub(1);
  sseEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

size_t EventBus::Subscription::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void EventBus::Subscription::push(const sseEvent& event) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(event);
    if (queue_.size() == maxQueued) fullQueues_->fetch_add(1);
    // Disarming here gives a burst one wake-up, until the reader finds the queue empty again.
    wake = std::exchange(armed_, false);
  }
  // The queue's lock is released, but publish still holds the bus lock, so the callback must not
  // call the bus.
  if (wake) notify_();
}

void EventBus::Subscription::drop() {
  std::lock_guard lock(mu_);
  // The queue may be past the limit, since publish itself never checks it.
  if (queue_.size() >= maxQueued) fullQueues_->fetch_sub(1);
  cancelled_ = true;
}

std::shared_ptr<EventBus::Subscription> EventBus::subscribe(std::function<void()> notify) {
  auto sub = std::make_shared<Subscription>(fullQueues_, std::move(notify));
  std::lock_guard lock(mu_);
  subs_.push_back(sub);
  return sub;
}

void EventBus::unsubscribe(const std::shared_ptr<Subscription>& sub) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(subs_.begin(), subs_.end(), sub);
    if (it == subs_.end()) return;
    *it = std::move(subs_.back());
    subs_.pop_back();
  }
  // No push can follow the removal, so the count stays settled.
  sub->drop();
}

void EventBus::publish(std::string payload) {
  const sseEvent event = std::make_shared<const std::string>(std::move(payload));
  // One lock across the fan-out keeps concurrent publications in the same
  // order in every queue; pushing only appends, it never does I/O.
  std::lock_guard lock(mu_);
  for (const auto& sub : subs_) sub->push(event);
}

asio::awaitable<void> EventBus::waitForRoom() {
  if (!full()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (full()) {
    timer.expires_after(std::chrono::microseconds(500));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

size_t EventBus::subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

Status emitSseEvent(EventBus& bus, const std::map<std::string, std::string>& value) {
  std::string payload;
  json::Writer w(payload);
  json::writeMap(w, value, [](json::Writer& out, const std::string& text) { out.string(text); });
  // A value that fails to encode is logged and returned as an error, and no subscriber sees it.
  if (!w.ok()) {
    log::error("failed to marshal sse event json", {"error", w.status().error()});
    return w.status();
  }
  bus.publish(std::move(payload));
  return {};
}

}  // namespace skerry::web
