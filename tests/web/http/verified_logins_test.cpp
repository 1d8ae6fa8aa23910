#include "web/http/verified_logins.hpp"

#include <gtest/gtest.h>

#include <string>

namespace skerry::web {
namespace {

using namespace std::chrono_literals;
const VerifiedLogins::Clock::time_point t0{1000h};

TEST(verifiedLogins, remembersAPairForItsTimeOnly) {
  VerifiedLogins v(5min, 8);
  EXPECT_FALSE(v.contains("alice", "pw", t0));
  v.remember("alice", "pw", t0);
  EXPECT_TRUE(v.contains("alice", "pw", t0 + 4min));
  EXPECT_FALSE(v.contains("alice", "pw", t0 + 5min));
  // Neither half alone, nor the same bytes cut elsewhere.
  EXPECT_FALSE(v.contains("alice", "pW", t0));
  EXPECT_FALSE(v.contains("bob", "pw", t0));
  v.remember("ab", "c", t0);
  EXPECT_FALSE(v.contains("a", "bc", t0));
}

TEST(verifiedLogins, holdsNoMoreThanItsCapacity) {
  VerifiedLogins v(5min, 4);
  for (int i = 0; i < 10; ++i) v.remember("u", std::to_string(i), t0 + std::chrono::seconds(i));
  EXPECT_EQ(v.size(), 4u);
  // The oldest went first.
  EXPECT_TRUE(v.contains("u", "9", t0 + 10s));
  EXPECT_TRUE(v.contains("u", "6", t0 + 10s));
  EXPECT_FALSE(v.contains("u", "5", t0 + 10s));
  // Expired ones make room before any live one goes.
  v.remember("late", "x", t0 + 6min + 1s);
  EXPECT_EQ(v.size(), 1u);
}

TEST(verifiedLogins, keysDifferBetweenProcesses) {
  // Each instance hashes with its own random key: what one remembers, a
  // second never finds.
  VerifiedLogins a, b;
  a.remember("alice", "pw", t0);
  EXPECT_TRUE(a.contains("alice", "pw", t0));
  EXPECT_FALSE(b.contains("alice", "pw", t0));
}

}  // namespace
}  // namespace skerry::web
