#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>

#include "ts/byte_buffer.hpp"

namespace skerry::ts {

// Stops the program with "internal error: bad input". Only a fault in this code's own
// invariants gets here; no input of the store does.
[[noreturn]] void internalError();

inline std::uint64_t lowBits(std::uint64_t value, unsigned k) {
  return k >= 64 ? value : value & ((std::uint64_t{1} << k) - 1);
}

// Appends bits to w, most significant first. Up to 7 bits wait in data until their byte is
// complete; nothing pads or flushes them, readers take them from here.
struct bitWriter {
  ByteBuffer w;
  std::uint8_t n = 0;     // pending bits, 0 to 7
  std::uint8_t data = 0;  // the pending bits in its lowest n bits, the oldest highest

  // Appends the lowest k bits of value (k at most 64).
  void writeBits(std::uint64_t value, unsigned k) {
    if (k > 64) internalError();
    value = lowBits(value, k);
    const unsigned room = 8u - n;
    if (k < room) {
      data = static_cast<std::uint8_t>(data << k | value);
      n = static_cast<std::uint8_t>(n + k);
      return;
    }
    // Complete the pending byte, then whole bytes; what is left over waits.
    k -= room;
    w.push_back(static_cast<std::uint8_t>(data << room | value >> k));
    while (k >= 8) {
      k -= 8;
      w.push_back(static_cast<std::uint8_t>(value >> k));
    }
    data = static_cast<std::uint8_t>(lowBits(value, k));
    n = static_cast<std::uint8_t>(k);
  }
};

// Reads a stream of whole bytes followed by the writer's pending bits. A read that asks for
// more bits than remain gives nothing and consumes nothing: that is the end of data.
class bitReader {
 public:
  // The reader over bytes, then the lowest n bits of tail (n at most 7).
  static bitReader newBitReader(std::span<const std::uint8_t> bytes, std::uint8_t tail, unsigned n);

  std::optional<std::uint64_t> readBits(unsigned k) {
    std::uint64_t v = 0;
    if (!readBits(k, v)) return std::nullopt;
    return v;
  }

  // The same into out, for the decoding loops: the optional, spilled and reloaded whole, stalled
  // every read there.
  bool readBits(unsigned k, std::uint64_t& out) {
    if (k > 64) internalError();
    if (k > remaining_) return false;
    remaining_ -= k;
    if (k > 32) {
      const std::uint64_t high = take(k - 32);
      out = high << 32 | take(32);
    } else {
      out = take(k);
    }
    return true;
  }

  std::optional<bool> readBit() {
    if (remaining_ == 0) return std::nullopt;
    --remaining_;
    return take(1) != 0;
  }

  // Reads a prefix of ones up to its first zero, or up to max ones (at most 32) where no zero
  // comes first, in one step; the count of ones goes to ones, the zero is consumed. A stream
  // that ends before either gives false and consumes nothing.
  bool readOnes(unsigned max, unsigned& ones) {
    if (max > 32) internalError();
    const auto want = static_cast<unsigned>(std::min<std::uint64_t>(max + 1, remaining_));
    if (want == 0) return false;
    if (accBits_ < want) refill();
    // Bits below accBits_ are zero, so the count stops there at the latest.
    const auto n = static_cast<unsigned>(std::countl_one(acc_));
    unsigned used = 0;
    if (n >= max) {
      ones = used = max;
    } else if (n < want) {
      ones = n;
      used = n + 1;
    } else {
      return false;
    }
    acc_ <<= used;
    accBits_ -= used;
    remaining_ -= used;
    return true;
  }

  std::uint64_t remaining() const { return remaining_; }

 private:
  bitReader(std::span<const std::uint8_t> bytes, std::uint8_t tail, unsigned n)
      : next_(bytes.data()),
        end_(bytes.data() + bytes.size()),
        tail_(tail),
        tailBits_(n),
        remaining_(8 * std::uint64_t{bytes.size()} + n) {}

  // Takes k bits (at most 32) that are known to remain.
  std::uint64_t take(unsigned k) {
    if (k == 0) return 0;
    if (accBits_ < k) refill();
    const std::uint64_t v = acc_ >> (64 - k);
    acc_ <<= k;
    accBits_ -= k;
    return v;
  }

  // Tops the accumulator up to at least 57 bits, or with everything that is left.
  void refill() {
    while (accBits_ <= 56 && next_ != end_) {
      acc_ |= std::uint64_t{*next_++} << (56 - accBits_);
      accBits_ += 8;
    }
    if (next_ == end_ && tailBits_ > 0 && accBits_ + tailBits_ <= 64) {
      acc_ |= lowBits(tail_, tailBits_) << (64 - accBits_ - tailBits_);
      accBits_ += tailBits_;
      tailBits_ = 0;
    }
  }

  const std::uint8_t* next_;
  const std::uint8_t* end_;
  std::uint64_t acc_ = 0;  // fetched bits, the next one highest
  unsigned accBits_ = 0;
  std::uint8_t tail_;
  unsigned tailBits_;
  std::uint64_t remaining_;
};

}  // namespace skerry::ts
