#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace skerry::web {

// One published event, framed once as the data line of the event stream
// ("data: PAYLOAD\n\n"); every subscriber's queue shares it, and every
// stream writes these same bytes.
struct Event {
  std::string line;
  std::string_view payload() const;
};
using sseEvent = std::shared_ptr<const Event>;

// The in-process publish/subscribe bus of snapshot events. Each subscriber
// has its own queue; events enter every queue in publication order, once.
// Publishing never waits: a subscriber that falls too far behind is ended
// instead, so that one slow reader can never set the pace of collection.
class EventBus {
 public:
  // A subscriber is ended when its queue would hold more than maxQueued
  // events, or when its oldest undelivered event has waited longer than
  // maxDelay: a reader that far behind is stalled, not slow, and its
  // client's own reconnect brings it back.
  static constexpr size_t maxQueued = 4096;
  static constexpr std::chrono::seconds maxDelay{5};

  class Queue;

  // A subscription lasts as long as this object: destroying it cancels
  // it, on every way out of its owner's scope.
  class Subscription {
   public:
    Subscription(EventBus& bus, std::shared_ptr<Queue> queue);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The oldest undelivered event, or nullptr. An empty queue arms the
    // notification for the next event.
    sseEvent pop();
    // Moves up to `max` undelivered events, oldest first, to `out`; arms
    // the notification when there are none.
    size_t popSome(std::vector<sseEvent>& out, size_t max);
    size_t pending() const;
    // True once the bus has ended this subscription because its reader
    // fell behind; its queue is then empty and stays so.
    bool overflowed() const;

   private:
    EventBus& bus_;
    std::shared_ptr<Queue> queue_;
  };

  // `notify` is called, from the publisher's thread, when an event arrives
  // while the reader is waiting (see pop), and once when the subscription
  // overflows. The bus must outlive the subscription.
  std::unique_ptr<Subscription> subscribe(std::function<void()> notify);

  // Publishes a payload (a JSON text), framed here once for every stream.
  void publish(std::string_view payload);

  size_t subscribers() const;

 private:
  void unsubscribe(const std::shared_ptr<Queue>& queue);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Queue>> subs_;
};

// Encodes `value` as a JSON object (members in key order) and publishes it.
// The collectors announce each stored snapshot with
// {"server": name, "type": "server_data_updated"}.
Status emitSseEvent(EventBus& bus, const std::map<std::string, std::string>& value);

}  // namespace skerry::web
