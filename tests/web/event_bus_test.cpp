/*
 * Events go into one queue per subscription, and the tests read them back with pop, which gives
 * null once the queue is empty. The callback passed to subscribe is a wake-up signal that carries
 * no event, so tests that don't care about it pass an empty lambda. Publishing past the limit does
 * not block; a publisher that wants to be held back awaits waitForRoom, which needs a running
 * io_context.
 */
#include "web/event_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace skerry::web {
namespace {

using namespace std::chrono_literals;

// Takes what is queued now and does not wait for more. Its last pop returns null, which also arms
// the subscription's callback for the next publish.
std::vector<std::string> drain(EventBus::Subscription& sub) {
  std::vector<std::string> out;
  while (auto e = sub.pop()) out.push_back(*e);
  return out;
}

TEST(EventBus, everySubscriberGetsEveryEventOnceInOneOrder) {
  auto bus = std::make_shared<EventBus>();
  // Must reach neither queue: had it been kept, the size check below would see 2001.
  bus->publish("before anyone listens");
  auto a = bus->subscribe([] {});
  auto b = bus->subscribe([] {});

  // Two publishers at once: each queue must hold the same sequence.
  std::vector<std::jthread> publishers;
  for (int p = 0; p < 2; ++p) {
    publishers.emplace_back([&bus, p] {
      for (int i = 0; i < 1000; ++i) bus->publish(std::to_string(p) + ":" + std::to_string(i));
    });
  }
  // Destroying a jthread joins it, so this waits for both publishers. Draining earlier could miss
  // events.
  publishers.clear();

  const auto fromA = drain(*a);
  const auto fromB = drain(*b);
  ASSERT_EQ(fromA.size(), 2000u);
  EXPECT_EQ(fromA, fromB);
  // Each publisher's own events keep their order.
  int next[2] = {0, 0};
  // An event such as "1:37" gives p = 1 and must arrive when next[1] is 37.
  for (const auto& e : fromA) {
    const int p = e[0] - '0';
    EXPECT_EQ(e, std::to_string(p) + ":" + std::to_string(next[p]++));
  }
}

TEST(EventBus, notifiesOnlyAReaderThatFoundItsQueueEmpty) {
  auto bus = std::make_shared<EventBus>();
  std::atomic<int> notified{0};
  auto sub = bus->subscribe([&] { ++notified; });
  bus->publish("1");
  EXPECT_EQ(notified, 0);  // the reader has not waited yet
  EXPECT_EQ(*sub->pop(), "1");
  EXPECT_EQ(sub->pop(), nullptr);  // arms the notification
  bus->publish("2");
  // The first publish used up the notification, so this one adds none.
  bus->publish("3");
  EXPECT_EQ(notified, 1);
}

TEST(EventBus, aCancelledSubscriptionGetsNoMoreEvents) {
  auto bus = std::make_shared<EventBus>();
  auto sub = bus->subscribe([] {});
  bus->publish("queued");
  bus->unsubscribe(sub);
  bus->publish("after");
  EXPECT_EQ(bus->subscribers(), 0u);
  EXPECT_EQ(drain(*sub), std::vector<std::string>{"queued"});
}

TEST(EventBus, aFullQueueHoldsBackPublishersUntilItDrains) {
  auto bus = std::make_shared<EventBus>();
  auto slow = bus->subscribe([] {});
  auto fast = bus->subscribe([] {});
  // Both queues end one short of the limit. Emptying fast then leaves slow as the only queue the
  // next publish can fill, so a single full queue is enough for full().
  for (size_t i = 0; i < EventBus::maxQueued - 1; ++i) bus->publish("x");
  EXPECT_FALSE(bus->full());
  drain(*fast);
  bus->publish("x");
  EXPECT_TRUE(bus->full());

  boost::asio::io_context ioc;
  auto waited = boost::asio::co_spawn(ioc, bus->waitForRoom(), boost::asio::use_future);
  std::jthread loop([&] { ioc.run(); });
  // The timeout proves that the coroutine is really held.
  EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
  slow->pop();
  EXPECT_EQ(waited.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(bus->full());

  // A cancelled subscription no longer counts, however full.
  for (int i = 0; i < 2; ++i) bus->publish("x");
  // slow now holds one more than maxQueued, fast only three events, so full() depends on slow
  // alone.
  EXPECT_TRUE(bus->full());
  bus->unsubscribe(slow);
  EXPECT_FALSE(bus->full());
}

TEST(EmitSseEvent, publishesTheCompactJsonObject) {
  auto bus = std::make_shared<EventBus>();
  auto sub = bus->subscribe([] {});
  ASSERT_TRUE(emitSseEvent(*bus, {{"type", "server_data_updated"}, {"server", "db<1>"}}));
  EXPECT_EQ(*sub->pop(), R"({"server":"db\u003c1\u003e","type":"server_data_updated"})");
}

}  // namespace
}  // namespace skerry::web
