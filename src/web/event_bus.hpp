#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace skerry::web {

// The bytes of one event payload, a complete JSON text shared by every
// subscriber's queue.
using sseEvent = std::shared_ptr<const std::string>;

// The in-process publish/subscribe bus of snapshot events. Each subscriber
// has its own queue; events enter every queue in publication order, once.
// Publishing never waits for delivery; publishers that must respect the
// back-pressure limit wait with waitForRoom before they publish.
class EventBus {
 public:
  // A queue that has reached this many undelivered events holds back
  // publishers.
  static constexpr size_t maxQueued = 50'000;

  class Subscription {
   public:
    // `notify` is called, from the publisher's thread, when an event
    // arrives while the reader is waiting (see pop).
    Subscription(std::shared_ptr<std::atomic<int>> fullQueues, std::function<void()> notify)
        : fullQueues_(std::move(fullQueues)), notify_(std::move(notify)) {}

    // The oldest undelivered event, or nullptr. An empty queue arms the
    // notification for the next event.
    sseEvent pop();
    size_t pending() const;

   private:
    friend class EventBus;
    void push(const sseEvent& event);
    // Drops what is queued; called when the subscription is cancelled.
    void drop();

    // The bus's count of queues at the limit, which outlives both.
    std::shared_ptr<std::atomic<int>> fullQueues_;
    std::function<void()> notify_;
    mutable std::mutex mu_;
    std::deque<sseEvent> queue_;
    bool armed_ = false;
    bool cancelled_ = false;
  };

  std::shared_ptr<Subscription> subscribe(std::function<void()> notify);
  // After this no event is queued for the subscription; what was queued
  // stays readable.
  void unsubscribe(const std::shared_ptr<Subscription>& sub);

  void publish(std::string payload);

  // True while some queue holds maxQueued events or more.
  bool full() const { return fullQueues_->load(std::memory_order_relaxed) > 0; }
  // Returns once every queue holds fewer than maxQueued events, checking
  // every 500 microseconds meanwhile. Runs on the caller's executor.
  boost::asio::awaitable<void> waitForRoom();

  size_t subscribers() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;
  std::shared_ptr<std::atomic<int>> fullQueues_ = std::make_shared<std::atomic<int>>(0);
};

// Encodes `value` as a JSON object (members in key order) and publishes it.
// The collectors announce each stored snapshot with
// {"server": name, "type": "server_data_updated"}.
Status emitSseEvent(EventBus& bus, const std::map<std::string, std::string>& value);

}  // namespace skerry::web
