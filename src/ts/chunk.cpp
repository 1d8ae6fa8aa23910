#include "ts/chunk.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace skerry::ts {
namespace {

constexpr std::uint32_t maxCount = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t maxDelta = std::numeric_limits<std::int32_t>::max();

// The short time-field forms, by prefix 10, 110, 1110; anything else is 1111 and 32 bits. The
// ranges lean positive: a payload with only its top bit set reads as positive.
struct timeForm {
  std::int32_t low, high;
  std::uint32_t prefix;
  unsigned prefixBits, width;
};
constexpr timeForm timeForms[] = {
    {-63, 64, 0b10, 2, 7},
    {-255, 256, 0b110, 3, 9},
    {-2047, 2048, 0b1110, 4, 12},
};

Error endOfData() {
  return Error("end of data", ErrorKind::endOfData);
}

// The readers below give their result through an out parameter and success as a bool: an
// optional returned from the loop's hottest calls went through the stack and stalled each read
// on a store that the next load could not take (half the decoding time).
bool readPayload(bitReader& r, unsigned width, std::int32_t& out) {
  std::uint64_t p = 0;
  if (!r.readBits(width, p)) return false;
  const std::uint64_t top = std::uint64_t{1} << (width - 1);
  if ((p & top) != 0 && (p & (top - 1)) != 0) {
    out = static_cast<std::int32_t>(static_cast<std::int64_t>(p) - (std::int64_t{1} << width));
  } else {
    out = static_cast<std::int32_t>(p);
  }
  return true;
}

bool readDelta(bitReader& r, std::int32_t& out) {
  auto bit = r.readBit();
  if (!bit) return false;
  if (!*bit) {
    out = 0;
    return true;
  }
  for (const timeForm& form : timeForms) {
    bit = r.readBit();
    if (!bit) return false;
    if (!*bit) return readPayload(r, form.width, out);
  }
  return readPayload(r, 32, out);
}

// Reads a value field against the previous value (in value) and the current window, which it
// updates.
bool readV(bitReader& r, unsigned& lead, unsigned& trail, std::uint64_t& value) {
  auto bit = r.readBit();
  if (!bit) return false;
  if (!*bit) return true;
  bit = r.readBit();
  if (!bit) return false;
  if (*bit) {
    std::uint64_t header = 0;
    if (!r.readBits(11, header)) return false;
    const auto l = static_cast<unsigned>(header >> 6);
    const auto m = static_cast<unsigned>(header & 63);
    // The writer never opens a window wider than 64 bits; a stream that does is broken, and
    // nothing after this field can be read from it.
    if (l + m > 63) return false;
    lead = l;
    trail = 63 - l - m;
  }
  std::uint64_t meaningful = 0;
  if (!r.readBits(64 - lead - trail, meaningful)) return false;
  value ^= meaningful << trail;
  return true;
}

}  // namespace

Chunk Chunk::InitChunk(ByteBuffer buf) {
  // The stream of an empty chunk is empty; bytes already in buf would be read as records.
  if (!buf.empty()) internalError();
  Chunk c;
  c.bw_.w = std::move(buf);
  return c;
}

Chunk Chunk::fromStream(std::uint32_t firstT, double firstV, std::uint32_t count,
                        std::span<const std::uint8_t> bytes, std::uint8_t data, std::uint8_t n) {
  Chunk c;
  c.firstT_ = firstT;
  c.lastT_ = std::numeric_limits<std::uint32_t>::max();
  c.firstV_ = c.lastV_ = std::bit_cast<std::uint64_t>(firstV);
  c.count_ = count;
  for (const std::uint8_t b : bytes) c.bw_.w.push_back(b);
  c.bw_.data = data;
  c.bw_.n = n;
  return c;
}

Status Chunk::Add(std::uint32_t t, double v) {
  if (count_ == maxCount) return fail("chunk full", ErrorKind::chunkFull);
  const auto bits = std::bit_cast<std::uint64_t>(v);
  if (count_ == 0) {
    firstT_ = lastT_ = t;
    firstV_ = lastV_ = bits;
    count_ = 1;
    return {};
  }
  if (t <= lastT_) return fail("out of sequence", ErrorKind::outOfSequence);
  const std::uint32_t delta = t - lastT_;
  if (delta > maxDelta) return fail("timestamp delta too large");
  const std::int64_t dod = std::int64_t{delta} - deltaT_;
  if (dod < std::numeric_limits<std::int32_t>::min() ||
      dod > std::numeric_limits<std::int32_t>::max()) {
    return fail("timestamp delta too large");
  }
  writeT(static_cast<std::int32_t>(dod));
  writeV(bits);
  lastT_ = t;
  lastV_ = bits;
  deltaT_ = static_cast<std::int32_t>(delta);
  ++count_;
  return {};
}

void Chunk::writeT(std::int32_t dod) {
  if (dod == 0) {
    bw_.writeBits(0, 1);
    return;
  }
  const auto payload = static_cast<std::uint32_t>(dod);
  for (const timeForm& form : timeForms) {
    if (form.low <= dod && dod <= form.high) {
      bw_.writeBits(std::uint64_t{form.prefix} << form.width | lowBits(payload, form.width),
                    form.prefixBits + form.width);
      return;
    }
  }
  bw_.writeBits(std::uint64_t{0b1111} << 32 | payload, 36);
}

void Chunk::writeV(std::uint64_t bits) {
  const std::uint64_t x = bits ^ lastV_;
  if (x == 0) {
    bw_.writeBits(0, 1);
    return;
  }
  // x is not 0, so l + t is at most 63 and the window below holds at least one bit.
  const int l = std::min(std::countl_zero(x), 31);
  const int t = std::countr_zero(x);
  const int lead = lead_;
  const int trail = trail_;
  const bool newWindow =
      l < lead || t < trail || 75 - l - t < 64 - lead - trail || (lead == 0 && trail == 0);
  if (newWindow) {
    const auto meaningful = static_cast<unsigned>(64 - l - t);
    bw_.writeBits(std::uint64_t{0b11} << 11 | static_cast<std::uint64_t>(l) << 6 | (meaningful - 1),
                  13);
    bw_.writeBits(x >> t, meaningful);
    lead_ = static_cast<std::uint8_t>(l);
    trail_ = static_cast<std::uint8_t>(t);
    return;
  }
  bw_.writeBits(0b10, 2);
  bw_.writeBits(x >> trail, static_cast<unsigned>(64 - lead - trail));
}

Status Chunk::QueryCB(std::uint32_t from, std::uint32_t to, PointCallback cb) const {
  if (count_ == 0 || lastT_ < from || firstT_ > to || to < from || !cb) return {};
  auto r = bitReader::newBitReader(bw_.w.bytes(), bw_.data, bw_.n);
  if (from <= firstT_ && firstT_ <= to) {
    if (auto s = cb(firstT_, std::bit_cast<double>(firstV_)); !s) return s;
  }
  // Time arithmetic wraps at 32 bits, as the writer's does.
  std::uint32_t time = firstT_;
  std::uint32_t spacing = 0;
  unsigned lead = 0;
  unsigned trail = 0;
  std::uint64_t value = firstV_;
  for (std::uint32_t i = 1; i < count_; ++i) {
    std::int32_t dod = 0;
    if (!readDelta(r, dod)) return std::unexpected(endOfData());
    spacing += static_cast<std::uint32_t>(dod);
    if (!readV(r, lead, trail, value)) return std::unexpected(endOfData());
    time += spacing;
    if (time < from) continue;
    if (time > to) return {};
    if (auto s = cb(time, std::bit_cast<double>(value)); !s) return s;
  }
  return {};
}

static_assert(sizeof(Chunk) == 64);

}  // namespace skerry::ts
