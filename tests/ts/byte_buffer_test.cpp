/*
 * Checks that ByteBuffer keeps its contents, and copies stay independent, on both sides of the
 * switch from inline to heap storage.
 */
#include "ts/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace skerry::ts {
namespace {

ByteBuffer filled(std::size_t n) {
  ByteBuffer b;
  // Multiples of 7 repeat only after 256 bytes, so a shifted or misplaced byte shows up.
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
  return b;
}

std::vector<std::uint8_t> contents(const ByteBuffer& b) {
  return {b.bytes().begin(), b.bytes().end()};
}

// Sizes around the move from inline bytes to the heap and around the heap's growth.
TEST(ByteBuffer, keepsItsBytesThroughGrowthCopyAndMove) {
  for (const std::size_t n : {0, 1, 19, 20, 21, 32, 33, 40, 41, 500}) {
    const ByteBuffer b = filled(n);
    std::vector<std::uint8_t> want(n);
    for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(contents(b), want) << n;
    EXPECT_EQ(b.heapCapacity() != 0, n > ByteBuffer::inlineCapacity) << n;

    ByteBuffer copy = b;
    EXPECT_EQ(contents(copy), want) << n;
    // Growing the copy must leave b alone, which would fail if they shared storage.
    copy.push_back(1);
    EXPECT_EQ(contents(b), want) << n;

    ByteBuffer moved = std::move(copy);
    want.push_back(1);
    EXPECT_EQ(contents(moved), want) << n;
    EXPECT_TRUE(copy.empty()) << n;  // NOLINT(bugprone-use-after-move)

    // The target starts with 30 bytes of its own, so assignment must replace them, not append.
    ByteBuffer assigned = filled(30);
    assigned = std::move(moved);
    EXPECT_EQ(contents(assigned), want) << n;
    assigned = b;
    // Drops the 1 that was pushed to the copy, since b never had it.
    want.pop_back();
    EXPECT_EQ(contents(assigned), want) << n;
  }
}

}  // namespace
}  // namespace skerry::ts
