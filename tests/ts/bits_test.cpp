/*
 * Tests the bit stream from both ends. bitWriter collects whole bytes in w and keeps the
 * unfinished one in data, with n counting its bits; bitReader is built from those three parts and
 * must return the same values when asked for the same widths in the same order.
 */
#include "ts/bits.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "ts/bit_text.hpp"

namespace skerry::ts {
namespace {

using Write = std::pair<std::uint64_t, unsigned>;

// Widths of 3, 64 and 1 make 68 bits: eight whole bytes and 4 pending. A value wider than its
// width loses its high bits, so 0b1111 at width 2 gives "11".
TEST(bitWriter, appendsLowBitsMostSignificantFirst) {
  const struct {
    std::vector<Write> writes;
    std::string text;
    unsigned pending;
  } cases[] = {
      {{}, "", 0},
      {{{5, 0}}, "", 0},
      {{{0b1111, 2}}, "11", 2},
      {{{1, 1}, {0, 1}, {0b0011110, 7}}, "100011110", 1},
      {{{0xABCD, 16}}, "1010101111001101", 0},
      {{{0b101, 3}, {~0ull, 64}, {0, 1}}, "101" + std::string(64, '1') + "0", 4},
  };
  for (const auto& c : cases) {
    bitWriter bw;
    for (const auto& [value, k] : c.writes) bw.writeBits(value, k);
    EXPECT_EQ(bitText(bw), c.text);
    EXPECT_EQ(bw.n, c.pending) << c.text;
    EXPECT_EQ(bw.w.size(), c.text.size() / 8) << c.text;
  }
}

// Random widths from 0 to 64, across byte boundaries, into the heap and through the tail.
TEST(bitReader, readsBackWhatWasWritten) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    bitWriter bw;
    std::vector<Write> writes(rng() % 40);
    for (auto& [value, k] : writes) {
      k = static_cast<unsigned>(rng() % 65);
      value = lowBits(rng(), k);
      // Shifting a 64-bit value by 64 is undefined, hence the test on k.
      bw.writeBits(value | (k < 64 ? rng() << k : 0), k);  // bits above k are ignored
    }
    auto r = bitReader::newBitReader(bw.w.bytes(), bw.data, bw.n);
    for (const auto& [value, k] : writes) {
      const auto got = r.readBits(k);
      ASSERT_TRUE(got.has_value()) << "round " << round;
      ASSERT_EQ(*got, value) << "round " << round << ", width " << k;
    }
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_FALSE(r.readBit().has_value());
    // A zero-width read succeeds even at the end of the stream.
    EXPECT_EQ(r.readBits(0), std::optional<std::uint64_t>(0));
  }
}

TEST(bitReader, aShortReadFailsWithoutConsuming) {
  bitWriter bw;
  bw.writeBits(0b1011001110, 10);
  auto r = bitReader::newBitReader(bw.w.bytes(), bw.data, bw.n);
  EXPECT_FALSE(r.readBits(11).has_value());
  EXPECT_EQ(r.remaining(), 10u);
  EXPECT_EQ(r.readBits(10), std::optional<std::uint64_t>(0b1011001110));
}

TEST(bitsDeathTest, brokenInvariantsStopTheProgram) {
  bitWriter bw;
  EXPECT_DEATH(bw.writeBits(0, 65), "internal error: bad input");
  auto r = bitReader::newBitReader({}, 0, 0);
  EXPECT_DEATH((void)r.readBits(65), "internal error: bad input");
  // Eight pending bits would already form a whole byte, so the reader refuses that count.
  EXPECT_DEATH((void)bitReader::newBitReader({}, 0xFF, 8), "internal error: bad input");
}

}  // namespace
}  // namespace skerry::ts
