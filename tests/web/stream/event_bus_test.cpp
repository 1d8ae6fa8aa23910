/*
 * Checks the event bus by publishing strings on it and reading them back through subscriptions. An
 * event goes from publish() into the queue of each current subscription, and pop() hands it out or
 * returns null when nothing is queued. That null also arms the subscriber's callback, so the tests
 * count callbacks as well as events. The last test covers the JSON framing laid over the bus.
 */
#include "web/stream/event_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace skerry::web {
namespace {

using namespace std::chrono_literals;

// Ends on the null from pop(), so the subscription is left empty and with its notification armed.
std::vector<std::string> drain(EventBus::Subscription& sub) {
  std::vector<std::string> out;
  while (auto e = sub.pop()) out.push_back(std::string(e->payload()));
  return out;
}

TEST(EventBus, everySubscriberGetsEveryEventOnceInOneOrder) {
  auto bus = std::make_shared<EventBus>();
  // Nobody is subscribed yet, so this event must reach neither queue: the count below is 2 * 1000
  // = 2000, not 2001.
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
  // Destroying the jthreads joins them, so draining starts only after the last publish.
  publishers.clear();

  const auto fromA = drain(*a);
  const auto fromB = drain(*b);
  ASSERT_EQ(fromA.size(), 2000u);
  EXPECT_EQ(fromA, fromB);
  // Each publisher's own events keep their order.
  int next[2] = {0, 0};
  for (const auto& e : fromA) {
    // The publisher number is a single digit: "1:7" gives p = 1 and must arrive when next[1] is 7.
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
  EXPECT_EQ(sub->pop()->payload(), "1");
  EXPECT_EQ(sub->pop(), nullptr);  // arms the notification
  bus->publish("2");
  bus->publish("3");
  // Publishing "2" uses up the armed notification, so "3" adds no second call.
  EXPECT_EQ(notified, 1);
}

TEST(EventBus, aSubscriptionEndsWithItsScope) {
  auto bus = std::make_shared<EventBus>();
  {
    auto sub = bus->subscribe([] {});
    bus->publish("queued");
    EXPECT_EQ(bus->subscribers(), 1u);
  }
  EXPECT_EQ(bus->subscribers(), 0u);
  bus->publish("after");
}

// Publishers never wait on a reader: one that falls too far behind loses
// its queue and is told once; the others keep every event.
TEST(EventBus, aReaderTooFarBehindIsEndedAndNobodyWaits) {
  auto bus = std::make_shared<EventBus>();
  std::atomic<int> slowNotified{0};
  auto slow = bus->subscribe([&] { ++slowNotified; });
  auto fast = bus->subscribe([] {});
  std::vector<std::string> fastGot;
  for (size_t i = 0; i < EventBus::maxQueued; ++i) {
    bus->publish(std::to_string(i));
    // Regular draining keeps this queue short while the slow one fills to exactly maxQueued.
    if (i % 100 == 0) {
      for (auto& e : drain(*fast)) fastGot.push_back(std::move(e));
    }
  }
  EXPECT_FALSE(slow->overflowed());
  EXPECT_EQ(slow->pending(), EventBus::maxQueued);
  bus->publish("one too many");
  EXPECT_TRUE(slow->overflowed());
  // The slow reader never popped, so nothing was armed; this one call comes from the overflow
  // itself.
  EXPECT_EQ(slowNotified, 1);
  EXPECT_EQ(slow->pending(), 0u);
  EXPECT_EQ(slow->pop(), nullptr);
  EXPECT_EQ(bus->subscribers(), 1u);
  bus->publish("later");
  EXPECT_EQ(slow->pending(), 0u);
  EXPECT_EQ(slowNotified, 1);

  for (auto& e : drain(*fast)) fastGot.push_back(std::move(e));
  // The two extra events are "one too many" and "later".
  ASSERT_EQ(fastGot.size(), EventBus::maxQueued + 2);
  EXPECT_EQ(fastGot.front(), "0");
  EXPECT_EQ(fastGot.back(), "later");
  slow.reset();  // already off the bus: harmless
  EXPECT_EQ(bus->subscribers(), 1u);
}

TEST(EmitSseEvent, publishesTheCompactJsonObject) {
  auto bus = std::make_shared<EventBus>();
  auto sub = bus->subscribe([] {});
  ASSERT_TRUE(emitSseEvent(*bus, {{"type", "server_data_updated"}, {"server", "db<1>"}}));
  const auto e = sub->pop();
  ASSERT_TRUE(e);
  // Framed once, as every stream writes it.
  EXPECT_EQ(e->line, R"(data: {"server":"db\u003c1\u003e","type":"server_data_updated"})"
                     "\n\n");
  EXPECT_EQ(e->payload(), R"({"server":"db\u003c1\u003e","type":"server_data_updated"})");
}

}  // namespace
}  // namespace skerry::web
