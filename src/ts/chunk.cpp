#include "ts/chunk.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace skerry::ts {
namespace {

// One more point would wrap count_ to 0, and the chunk would look empty.
constexpr std::uint32_t maxCount = std::numeric_limits<std::uint32_t>::max();
// The largest spacing that deltaT_, a signed 32-bit field, can hold.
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
[[gnu::always_inline]] inline bool readPayload(bitReader& r, unsigned width, std::int32_t& out) {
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

[[gnu::always_inline]] inline bool readDelta(bitReader& r, std::int32_t& out) {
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
[[gnu::always_inline]] inline bool readV(bitReader& r, unsigned& lead, unsigned& trail,
                                         std::uint64_t& value) {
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

// The forms of a non-zero integer after its leading 1 bit, by prefix 0, 10, 110, 1110, 11110;
// anything else is 11111 and a bit: 0 for the 64 bits of the number, 1 for a new exponent of
// the granularity (6 bits) and the number again after it. Ranges lean positive, as above.
struct intForm {
  std::int64_t low, high;
  std::uint32_t prefix;
  unsigned prefixBits, width;
};
constexpr intForm intForms[] = {
    {-31, 32, 0b0, 1, 6},
    {-511, 512, 0b10, 2, 10},
    {-8191, 8192, 0b110, 3, 14},
    {-524287, 524288, 0b1110, 4, 20},
    {-2147483647, 2147483648, 0b11110, 5, 32},
};
constexpr std::uint64_t intEscape = 0b11111;
constexpr unsigned intEscapeBits = 5;
constexpr unsigned exponentBits = 6;

// A non-zero v after its leading 1 bit.
void writeIntForm(bitWriter& w, std::int64_t v) {
  const auto payload = static_cast<std::uint64_t>(v);
  for (const intForm& form : intForms) {
    if (form.low <= v && v <= form.high) {
      w.writeBits(std::uint64_t{form.prefix} << form.width | lowBits(payload, form.width),
                  form.prefixBits + form.width);
      return;
    }
  }
  w.writeBits(intEscape << 1, intEscapeBits + 1);
  w.writeBits(payload, 64);
}

void writeInt(bitWriter& w, std::int64_t v) {
  if (v == 0) {
    w.writeBits(0, 1);
    return;
  }
  w.writeBits(1, 1);
  writeIntForm(w, v);
}

[[gnu::always_inline]] inline bool readIntPayload(bitReader& r, unsigned width, std::int64_t& out) {
  std::uint64_t p = 0;
  if (!r.readBits(width, p)) return false;
  if (width == 64) {
    out = std::bit_cast<std::int64_t>(p);
    return true;
  }
  // Above the top bit alone is negative. Without a branch: the sign of a counter's change of
  // step is a coin toss, which a branch mispredicts half the time.
  const std::uint64_t top = std::uint64_t{1} << (width - 1);
  out = static_cast<std::int64_t>(p - (std::uint64_t{p > top} << width));
  return true;
}

// Reads a form whose prefix has `ones` ones (the leading 1 bit left out) into out; escaped is set
// where a new exponent follows instead.
[[gnu::always_inline]] inline bool readIntForm(bitReader& r, unsigned ones, std::int64_t& out,
                                               bool& escaped) {
  escaped = false;
  if (ones < std::size(intForms)) return readIntPayload(r, intForms[ones].width, out);
  auto bit = r.readBit();
  if (!bit) return false;
  if (*bit) {
    escaped = true;
    return true;
  }
  return readIntPayload(r, 64, out);
}

[[gnu::always_inline]] inline bool readIntForm(bitReader& r, std::int64_t& out, bool& escaped) {
  unsigned ones = 0;
  return r.readOnes(intEscapeBits, ones) && readIntForm(r, ones, out, escaped);
}

bool readInt(bitReader& r, std::int64_t& out) {
  unsigned ones = 0;
  if (!r.readOnes(intEscapeBits + 1, ones)) return false;
  out = 0;
  if (ones == 0) return true;
  bool escaped = false;
  return readIntForm(r, ones - 1, out, escaped) && !escaped;
}

// The change of step of an integer chunk against its granularity (exponent, and whether it is
// set yet), which it updates.
[[gnu::always_inline]] inline bool readStepChange(bitReader& r, unsigned& exponent, bool& set,
                                                  std::int64_t& out) {
  out = 0;
  bool escaped = false;
  // A series that stands still costs one bit a point, read alone.
  auto bit = r.readBit();
  if (!bit) return false;
  if (!*bit) return true;
  if (set) {
    if (!readIntForm(r, out, escaped)) return false;
  } else {
    std::uint64_t e = 0;
    if (!r.readBits(exponentBits, e)) return false;
    exponent = static_cast<unsigned>(e);
    set = true;
    if (!readIntForm(r, out, escaped)) return false;
  }
  if (escaped) {
    std::uint64_t e = 0;
    if (!r.readBits(exponentBits, e)) return false;
    exponent = static_cast<unsigned>(e);
    if (!readIntForm(r, out, escaped) || escaped) return false;
  }
  out = static_cast<std::int64_t>(static_cast<std::uint64_t>(out) << exponent);
  return true;
}

constexpr double integerLimit = 9007199254740992.0;  // 2^53: every whole number up to it is exact

}  // namespace

Chunk Chunk::InitChunk(ByteBuffer buf) {
  // The stream of an empty chunk is empty; bytes already in buf would be read as records.
  if (!buf.empty()) internalError();
  Chunk c;
  c.bw_.w = std::move(buf);
  return c;
}

Chunk Chunk::InitIntegerChunk() {
  Chunk c;
  c.integer_ = true;
  return c;
}

bool Chunk::integral(double v) {
  return std::abs(v) <= integerLimit && std::trunc(v) == v && !(v == 0 && std::signbit(v));
}

Chunk Chunk::fromStream(std::uint32_t firstT, double firstV, std::uint32_t count,
                        std::span<const std::uint8_t> bytes, std::uint8_t data, std::uint8_t n,
                        bool integer) {
  Chunk c;
  c.integer_ = integer;
  c.firstT_ = firstT;
  c.lastT_ = std::numeric_limits<std::uint32_t>::max();
  c.firstV_ = c.lastV_ = std::bit_cast<std::uint64_t>(firstV);
  c.count_ = count;
  for (const std::uint8_t b : bytes) c.bw_.w.push_back(b);
  c.bw_.data = data;
  c.bw_.n = n;
  return c;
}

std::expected<std::int32_t, Error> Chunk::timeStep(std::uint32_t t) const {
  if (t <= lastT_) return fail("out of sequence", ErrorKind::outOfSequence);
  const std::uint32_t delta = t - lastT_;
  if (delta > maxDelta) return fail("timestamp delta too large");
  const std::int64_t dod = std::int64_t{delta} - deltaT_;
  if (dod < std::numeric_limits<std::int32_t>::min() ||
      dod > std::numeric_limits<std::int32_t>::max()) {
    return fail("timestamp delta too large");
  }
  return static_cast<std::int32_t>(dod);
}

Status Chunk::Add(std::uint32_t t, double v) {
  if (count_ == maxCount) return fail("chunk full", ErrorKind::chunkFull);
  if (integer_) return addInteger(t, v);
  const auto bits = std::bit_cast<std::uint64_t>(v);
  if (count_ == 0) {
    firstT_ = lastT_ = t;
    firstV_ = lastV_ = bits;
    count_ = 1;
    return {};
  }
  const auto dod = timeStep(t);
  if (!dod) return std::unexpected(dod.error());
  writeT(*dod);
  writeV(bits);
  deltaT_ = static_cast<std::int32_t>(t - lastT_);
  lastT_ = t;
  lastV_ = bits;
  ++count_;
  return {};
}

Status Chunk::addInteger(std::uint32_t t, double v) {
  if (!integral(v)) return fail("not an integer");
  const auto value = static_cast<std::int64_t>(v);
  if (count_ == 0) {
    writeInt(bw_, value);
    firstT_ = lastT_ = t;
    lastV_ = std::bit_cast<std::uint64_t>(v);
    firstV_ = 0;
    count_ = 1;
    return {};
  }
  const auto dod = timeStep(t);
  if (!dod) return std::unexpected(dod.error());
  // Both values are at most 2^53 in magnitude, so neither difference overflows.
  const std::int64_t step = value - static_cast<std::int64_t>(std::bit_cast<double>(lastV_));
  const std::int64_t change = step - std::bit_cast<std::int64_t>(firstV_);
  writeT(*dod);
  if (change == 0) {
    bw_.writeBits(0, 1);
  } else {
    bw_.writeBits(1, 1);
    // Sizes in bytes change by whole blocks: the stream leaves out the low zero bits of the
    // first change of step where it has three or more, and fewer after an escape where a later
    // change has fewer.
    const auto zeros = static_cast<unsigned>(std::countr_zero(static_cast<std::uint64_t>(change)));
    if (trail_ == 0) {
      lead_ = static_cast<std::uint8_t>(zeros >= 3 ? zeros : 0);
      trail_ = 1;
      bw_.writeBits(lead_, exponentBits);
    } else if (zeros < lead_) {
      bw_.writeBits(intEscape << 1 | 1, intEscapeBits + 1);
      lead_ = static_cast<std::uint8_t>(zeros);
      bw_.writeBits(lead_, exponentBits);
    }
    writeIntForm(bw_, change >> lead_);
  }
  deltaT_ = static_cast<std::int32_t>(t - lastT_);
  lastT_ = t;
  lastV_ = std::bit_cast<std::uint64_t>(v);
  firstV_ = std::bit_cast<std::uint64_t>(step);
  ++count_;
  return {};
}

void Chunk::writeT(std::int32_t dod) {
  if (dod == 0) {
    bw_.writeBits(0, 1);
    return;
  }
  const auto payload = static_cast<std::uint32_t>(dod);
  // The narrowest form that fits wins, as the table runs from short to long.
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
  // The old window cannot be reused if x has set bits outside it, as they would be lost. Otherwise
  // the costs decide: a new window takes 13 + 64 - l - t bits, reuse 2 + 64 - lead - trail, and
  // taking 2 from both sides gives the 75. Zero for both lead and trail is the starting state,
  // with no window opened yet.
  const bool newWindow =
      l < lead || t < trail || 75 - l - t < 64 - lead - trail || (lead == 0 && trail == 0);
  if (newWindow) {
    const auto meaningful = static_cast<unsigned>(64 - l - t);
    // The width is 1 to 64, so it is stored less one to fit six bits.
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

template <class F>
Status Chunk::visit(std::uint32_t from, std::uint32_t to, F& f) const {
  if (count_ == 0 || lastT_ < from || firstT_ > to || to < from) return {};
  auto r = bitReader::newBitReader(bw_.w.bytes(), bw_.data, bw_.n);
  if (integer_) return visitInteger(r, from, to, f);
  if (from <= firstT_ && firstT_ <= to) {
    if (auto s = f(firstT_, std::bit_cast<double>(firstV_)); !s) return s;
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
    if (auto s = f(time, std::bit_cast<double>(value)); !s) return s;
  }
  return {};
}

template <class F>
Status Chunk::visitInteger(bitReader& r, std::uint32_t from, std::uint32_t to, F& f) const {
  // Arithmetic wraps in 64 bits where a stream is broken, instead of overflowing.
  std::int64_t first = 0;
  if (!readInt(r, first)) return std::unexpected(endOfData());
  auto value = static_cast<std::uint64_t>(first);
  if (from <= firstT_ && firstT_ <= to) {
    if (auto s = f(firstT_, static_cast<double>(first)); !s) return s;
  }
  std::uint32_t time = firstT_;
  std::uint32_t spacing = 0;
  std::uint64_t step = 0;
  unsigned exponent = 0;
  bool exponentSet = false;
  for (std::uint32_t i = 1; i < count_; ++i) {
    std::int32_t dod = 0;
    if (!readDelta(r, dod)) return std::unexpected(endOfData());
    spacing += static_cast<std::uint32_t>(dod);
    std::int64_t change = 0;
    if (!readStepChange(r, exponent, exponentSet, change)) return std::unexpected(endOfData());
    step += static_cast<std::uint64_t>(change);
    value += step;
    time += spacing;
    if (time < from) continue;
    if (time > to) return {};
    if (auto s = f(time, static_cast<double>(static_cast<std::int64_t>(value))); !s) return s;
  }
  return {};
}

Status Chunk::QueryCB(std::uint32_t from, std::uint32_t to, PointCallback cb) const {
  if (!cb) return {};
  return visit(from, to, cb);
}

std::size_t Chunk::Decode(std::uint32_t from, std::uint32_t to, std::span<std::uint32_t> times,
                          std::span<double> values) const {
  const std::size_t room = std::min(times.size(), values.size());
  std::size_t n = 0;
  auto keep = [&](std::uint32_t t, double v) -> Status {
    if (n == room) return fail("no room");
    times[n] = t;
    values[n] = v;
    ++n;
    return {};
  };
  (void)visit(from, to, keep);
  return n;
}

static_assert(sizeof(Chunk) == 64);

}  // namespace skerry::ts
