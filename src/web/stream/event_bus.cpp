/*
 * Fans each published payload out to a queue per subscriber, as one framed, shared, immutable
 * event. The bus lock guards the subscriber list and each queue has its own lock, so a reader
 * taking events doesn't hold up the bus. The publisher takes the bus lock first, then a queue's. A
 * reader pops until it gets nothing, which arms its notification, and only then waits.
 */
#include "web/stream/event_bus.hpp"

#include <algorithm>
#include <utility>

#include "json/writer.hpp"
#include "log/log.hpp"

namespace skerry::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view linePrefix = "data: ";
constexpr std::string_view lineEnd = "\n\n";

}  // namespace

std::string_view Event::payload() const {
  // For "data: {}\n\n", 10 bytes, this is substr(6, 2), "{}". The view points into the event's
  // line, so the event must outlive it.
  return std::string_view(line).substr(linePrefix.size(),
                                       line.size() - linePrefix.size() - lineEnd.size());
}

class EventBus::Queue {
 public:
  explicit Queue(std::function<void()> notify) : notify_(std::move(notify)) {}

  // False when the reader has fallen too far behind: the queue is then
  // emptied for good, and the reader woken to end its stream.
  bool push(const sseEvent& event, Clock::time_point now) {
    bool wake = false;
    bool kept = true;
    {
      std::lock_guard lock(mu_);
      // Checked before adding: the 4096th event still fits, the next one overflows. Age is tested
      // only here, so a stalled reader is noticed at the next publication.
      if (queue_.size() >= maxQueued || (!queue_.empty() && now - queue_.front().at > maxDelay)) {
        std::deque<Queued>().swap(queue_);
        overflowed_ = true;
        kept = false;
        // Wakes even an unarmed reader, which may be stuck in a write rather than waiting.
        wake = true;
      } else {
        queue_.push_back({event, now});
        // Disarming here makes a burst notify once, until the reader finds the queue empty again.
        wake = std::exchange(armed_, false);
      }
    }
    // The queue's lock is released by now, but publish still holds the bus lock, so the callback
    // must not call back into the bus.
    if (wake) notify_();
    return kept;
  }

  size_t popSome(std::vector<sseEvent>& out, size_t max) {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      // Armed under the lock that found the queue empty, so no event can slip in unnoticed between
      // the two.
      armed_ = true;
      return 0;
    }
    const size_t n = std::min(max, queue_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(queue_.front().event));
      queue_.pop_front();
    }
    return n;
  }

  size_t pending() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  bool overflowed() const {
    std::lock_guard lock(mu_);
    return overflowed_;
  }

 private:
  struct Queued {
    sseEvent event;
    Clock::time_point at;  // when it was published
  };
  std::function<void()> notify_;
  mutable std::mutex mu_;
  std::deque<Queued> queue_;
  bool armed_ = false;
  bool overflowed_ = false;
};

EventBus::Subscription::Subscription(EventBus& bus, std::shared_ptr<Queue> queue)
    : bus_(bus), queue_(std::move(queue)) {}

EventBus::Subscription::~Subscription() {
  // Waits for a running publish, so the callback is not called once this returns.
  bus_.unsubscribe(queue_);
}

sseEvent EventBus::Subscription::pop() {
  std::vector<sseEvent> one;
  return queue_->popSome(one, 1) == 1 ? std::move(one.front()) : nullptr;
}

size_t EventBus::Subscription::popSome(std::vector<sseEvent>& out, size_t max) {
  return queue_->popSome(out, max);
}

size_t EventBus::Subscription::pending() const {
  return queue_->pending();
}

bool EventBus::Subscription::overflowed() const {
  return queue_->overflowed();
}

std::unique_ptr<EventBus::Subscription> EventBus::subscribe(std::function<void()> notify) {
  // Shared ownership lets the subscription still read the overflow flag after the bus has dropped
  // the queue.
  auto queue = std::make_shared<Queue>(std::move(notify));
  {
    std::lock_guard lock(mu_);
    subs_.push_back(queue);
  }
  return std::make_unique<Subscription>(*this, std::move(queue));
}

void EventBus::unsubscribe(const std::shared_ptr<Queue>& queue) {
  std::lock_guard lock(mu_);
  auto it = std::find(subs_.begin(), subs_.end(), queue);
  if (it == subs_.end()) return;  // ended by the bus already
  *it = std::move(subs_.back());
  subs_.pop_back();
}

void EventBus::publish(std::string_view payload) {
  auto event = std::make_shared<Event>();
  event->line.reserve(linePrefix.size() + payload.size() + lineEnd.size());
  event->line.append(linePrefix).append(payload).append(lineEnd);
  const sseEvent shared = std::move(event);
  const auto now = Clock::now();
  // One lock across the fan-out keeps concurrent publications in the same
  // order in every queue; pushing only appends, it never does I/O.
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < subs_.size();) {
    if (subs_[i]->push(shared, now)) {
      ++i;
      continue;
    }
    // The last subscriber takes the freed slot and i stays: if A overflows in [A, B, C], the list
    // becomes [C, B] and C is served next.
    subs_[i] = std::move(subs_.back());
    subs_.pop_back();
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
  // A failed encoding is logged and returned, and nothing is published.
  if (!w.ok()) {
    log::error("failed to marshal sse event json", {"error", w.status().error()});
    return w.status();
  }
  bus.publish(payload);
  return {};
}

}  // namespace skerry::web
