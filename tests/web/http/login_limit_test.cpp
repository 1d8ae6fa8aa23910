#include "web/http/login_limit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace skerry::web {
namespace {

using namespace std::chrono_literals;
using Clock = LoginLimit::Clock;
const Clock::time_point t0{1000h};

// Fails `n` checks from `address` at `at`.
void fail(LoginLimit& limit, const std::string& address, int n, Clock::time_point at) {
  for (int i = 0; i < n; ++i) {
    auto begun = limit.begin(address, at);
    ASSERT_TRUE(begun.attempt) << i;
    limit.end(*begun.attempt, false, at);
  }
}

TEST(loginLimit, theEleventhTryInAMinuteWaitsAMinute) {
  LoginLimit limit;
  fail(limit, "10.0.0.1", 9, t0);
  auto tenth = limit.begin("10.0.0.1", t0 + 30s);
  ASSERT_TRUE(tenth.attempt);
  EXPECT_TRUE(limit.end(*tenth.attempt, false, t0 + 30s));  // this one locks the address out

  EXPECT_EQ(limit.refusedFor("10.0.0.1", t0 + 30s), 60s);
  EXPECT_FALSE(limit.begin("10.0.0.1", t0 + 31s).attempt);
  EXPECT_EQ(limit.begin("10.0.0.1", t0 + 31s).retryAfter, 59s);
  EXPECT_FALSE(limit.refusedFor("10.0.0.2", t0 + 31s));
  EXPECT_TRUE(limit.begin("10.0.0.2", t0 + 31s).attempt);

  EXPECT_FALSE(limit.refusedFor("10.0.0.1", t0 + 90s));
  EXPECT_TRUE(limit.begin("10.0.0.1", t0 + 90s).attempt);
}

TEST(loginLimit, failuresOfAnEarlierMinuteDoNotCount) {
  LoginLimit limit;
  fail(limit, "a", 9, t0);
  fail(limit, "a", 9, t0 + 61s);
  EXPECT_FALSE(limit.refusedFor("a", t0 + 62s));
}

TEST(loginLimit, checksStillRunningCountAndASuccessGivesItsCountBack) {
  LoginLimit limit;
  std::vector<LoginLimit::Attempt> running;
  for (int i = 0; i < 10; ++i) {
    auto begun = limit.begin("a", t0);
    ASSERT_TRUE(begun.attempt);
    running.push_back(*begun.attempt);
  }
  // Ten checks at once are all the address may run.
  EXPECT_FALSE(limit.begin("a", t0).attempt);
  for (const auto& a : running) EXPECT_FALSE(limit.end(a, true, t0));
  EXPECT_FALSE(limit.refusedFor("a", t0));
  fail(limit, "a", 9, t0);
  EXPECT_FALSE(limit.refusedFor("a", t0));
}

TEST(loginLimit, addressesPastTheCapacityShareOneCount) {
  LoginLimit limit(4);
  for (int i = 0; i < 4; ++i) fail(limit, "tracked" + std::to_string(i), 1, t0);
  // Each new address adds to the shared count, so that fresh addresses are
  // no way around the limit.
  for (int i = 0; i < 10; ++i) fail(limit, "new" + std::to_string(i), 1, t0);
  EXPECT_EQ(limit.addresses(), 4u);
  EXPECT_TRUE(limit.refusedFor("new99", t0));
  EXPECT_FALSE(limit.refusedFor("tracked0", t0));
  // Once the tracked ones are idle, a new address takes a place of its own.
  EXPECT_TRUE(limit.begin("fresh", t0 + 61s).attempt);
  EXPECT_FALSE(limit.refusedFor("new99", t0 + 61s));
}

}  // namespace
}  // namespace skerry::web
