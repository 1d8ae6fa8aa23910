#include "ts/chunk.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "ts/bit_text.hpp"

namespace skerry::ts {
namespace {

constexpr std::uint32_t maxTime = std::numeric_limits<std::uint32_t>::max();

struct Point {
  std::uint32_t t;
  double v;
  // By bit pattern, so that NaNs and signed zeros count as what they are.
  bool operator==(const Point& o) const {
    return t == o.t && std::bit_cast<std::uint64_t>(v) == std::bit_cast<std::uint64_t>(o.v);
  }
};

void PrintTo(const Point& p, std::ostream* os) {
  *os << "(" << p.t << ", " << p.v << ")";
}

Chunk chunkOf(const std::vector<Point>& points) {
  Chunk c = Chunk::InitChunk({});
  for (const Point& p : points) EXPECT_TRUE(c.Add(p.t, p.v)) << p.t;
  return c;
}

Result<std::vector<Point>> query(const Chunk& c, std::uint32_t from, std::uint32_t to) {
  std::vector<Point> got;
  auto s = c.QueryCB(from, to, [&](std::uint32_t t, double v) -> Status {
    got.push_back({t, v});
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return got;
}

std::string hexBytes(const Chunk& c) {
  std::string text;
  for (const std::uint8_t b : c.stream().w.bytes()) text += fmt::format("{:02X}", b);
  return text;
}

TEST(Chunk, packsPointsInTheGorillaFormat) {
  Chunk c = Chunk::InitChunk({});
  ASSERT_TRUE(c.Add(1000, 1.0));
  EXPECT_EQ(bitText(c.stream()), "");

  ASSERT_TRUE(c.Add(1030, 1.0));
  EXPECT_EQ(hexBytes(c), "8F");
  EXPECT_EQ(c.stream().n, 2);
  EXPECT_EQ(c.stream().data, 0b00);

  ASSERT_TRUE(c.Add(1060, 2.0));
  EXPECT_EQ(hexBytes(c), "8F184AFF");
  EXPECT_EQ(c.stream().n, 3);
  EXPECT_EQ(c.stream().data, 0b111);
  EXPECT_EQ(c.window(), std::make_pair(1u, 52u));

  EXPECT_EQ(query(c, 0, maxTime), (std::vector<Point>{{1000, 1.0}, {1030, 1.0}, {1060, 2.0}}));
}

// Points at 0, D and 2D + dod with one value: the stream is the field of D, a same-value bit,
// the field of dod and a same-value bit.
TEST(Chunk, writesEveryTimeFieldForm) {
  constexpr std::uint32_t d = 100000;
  const std::string fieldOfD =
      "1111"
      "00000000000000011000011010100000";
  const std::pair<std::int32_t, std::string> cases[] = {
      {0, "0"},
      {1,
       "10"
       "0000001"},
      {-1,
       "10"
       "1111111"},
      {64,
       "10"
       "1000000"},
      {-63,
       "10"
       "1000001"},
      {-64,
       "110"
       "111000000"},
      {65,
       "110"
       "001000001"},
      {256,
       "110"
       "100000000"},
      {-255,
       "110"
       "100000001"},
      {-256,
       "1110"
       "111100000000"},
      {257,
       "1110"
       "000100000001"},
      {2048,
       "1110"
       "100000000000"},
      {-2047,
       "1110"
       "100000000001"},
      {-2048,
       "1111"
       "11111111111111111111100000000000"},
      {2049,
       "1111"
       "00000000000000000000100000000001"},
      {-99999,
       "1111"
       "11111111111111100111100101100001"},
  };
  for (const auto& [dod, field] : cases) {
    const std::vector<Point> points = {{0, 5.0}, {d, 5.0}, {2 * d + dod, 5.0}};
    const Chunk c = chunkOf(points);
    EXPECT_EQ(bitText(c.stream()), fieldOfD + "0" + field + "0") << dod;
    EXPECT_EQ(query(c, 0, maxTime), points) << dod;
  }
}

// The largest gap, then the smallest: both spacing changes take the 32-bit form, and reading
// them back relies on time arithmetic wrapping at 32 bits.
TEST(Chunk, takesTheWidestGapsUpToTheEndOfTime) {
  const std::vector<Point> points = {
      {1, 1.0}, {2147483648, 2.0}, {2147483649, 3.0}, {maxTime - 1, 4.0}, {maxTime, 5.0}};
  const Chunk c = chunkOf(points);
  EXPECT_EQ(bitText(c.stream()).substr(0, 36),
            "1111"
            "01111111111111111111111111111111");
  EXPECT_EQ(query(c, 0, maxTime), points);
}

TEST(Chunk, refusesPointsItCannotTakeAndStaysUnchanged) {
  const struct {
    std::uint32_t t;
    const char* message;
    ErrorKind kind;
  } cases[] = {
      {1030, "out of sequence", ErrorKind::outOfSequence},
      {1000, "out of sequence", ErrorKind::outOfSequence},
      {0, "out of sequence", ErrorKind::outOfSequence},
      {1030 + 2147483648u, "timestamp delta too large", ErrorKind::generic},
  };
  const std::vector<Point> points = {{1000, 1.0}, {1030, 2.5}};
  for (const auto& c : cases) {
    Chunk chunk = chunkOf(points);
    const std::string before = bitText(chunk.stream());
    const auto added = chunk.Add(c.t, 9.0);
    ASSERT_FALSE(added) << c.t;
    EXPECT_EQ(added.error().message, c.message);
    EXPECT_EQ(added.error().kind, c.kind) << c.message;
    EXPECT_EQ(bitText(chunk.stream()), before) << c.t;
    EXPECT_EQ(chunk.lastT(), 1030u);
    EXPECT_EQ(chunk.count(), 2u);
    EXPECT_EQ(query(chunk, 0, maxTime), points) << c.t;

    // The spacing of the last accepted point still applies to the next one.
    ASSERT_TRUE(chunk.Add(1060, 2.5));
    EXPECT_EQ(query(chunk, 0, maxTime),
              (std::vector<Point>{{1000, 1.0}, {1030, 2.5}, {1060, 2.5}}));
  }
}

TEST(Chunk, aFullChunkRefusesPoints) {
  Chunk c = Chunk::fromStream(10, 1.0, maxTime, {}, 0, 0);
  const auto added = c.Add(20, 1.0);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, "chunk full");
  EXPECT_TRUE(added.error().is(ErrorKind::chunkFull));
}

TEST(Chunk, queriesInclusiveWindows) {
  const std::vector<Point> points = {{100, 1.0}, {130, 2.0}, {160, 3.0}, {190, 4.0}};
  const Chunk c = chunkOf(points);
  const struct {
    std::uint32_t from, to;
    std::vector<std::uint32_t> times;
  } cases[] = {
      {0, maxTime, {100, 130, 160, 190}},
      {100, 190, {100, 130, 160, 190}},
      {0, 99, {}},
      {191, maxTime, {}},
      {160, 130, {}},
      {0, 170, {100, 130, 160}},
      {130, 160, {130, 160}},
      {131, 159, {}},
      {100, 100, {100}},
      {190, 190, {190}},
      {101, 189, {130, 160}},
  };
  for (const auto& w : cases) {
    std::vector<Point> want;
    for (const std::uint32_t t : w.times) want.push_back(points[(t - 100) / 30]);
    EXPECT_EQ(query(c, w.from, w.to), want) << w.from << ".." << w.to;
  }
}

TEST(Chunk, answersForEmptyAndOnePointChunks) {
  EXPECT_EQ(query(Chunk::InitChunk({}), 0, maxTime), std::vector<Point>{});
  const Chunk one = chunkOf({{42, -0.0}});
  EXPECT_EQ(query(one, 42, 42), (std::vector<Point>{{42, -0.0}}));
  EXPECT_EQ(query(one, 43, maxTime), std::vector<Point>{});
  EXPECT_TRUE(one.QueryCB(0, maxTime, PointCallback()));
}

TEST(Chunk, stopsAtTheFirstPointAfterTheWindow) {
  // A stream that announces one point more than it holds: only a query that reaches for the
  // missing point meets the end of the data.
  const Chunk whole = chunkOf({{100, 1.0}, {130, 2.0}, {160, 3.0}});
  const auto& bw = whole.stream();
  const Chunk cut = Chunk::fromStream(100, 1.0, 4, bw.w.bytes(), bw.data, bw.n);
  EXPECT_EQ(query(cut, 0, 150), (std::vector<Point>{{100, 1.0}, {130, 2.0}}));
  const auto all = query(cut, 0, maxTime);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().is(ErrorKind::endOfData));
  EXPECT_EQ(all.error().message, "end of data");
}

// The value-field forms after a regular time field ("0"): the XOR with the previous value
// decides between the same value, the current window and a new one.
TEST(Chunk, opensAValueWindowOnlyWhenItPays) {
  const struct {
    std::uint64_t x;
    const char* form;
    unsigned lead, trail;
  } cases[] = {
      {0x2000000000000001, "11", 2, 0},  // the first change always opens a window
      {0, "0", 2, 0},
      {0x2000000000000800, "10", 2, 0},   // 51 bits + 11 is no fewer than the 62 in use
      {0x1000000000000800, "11", 3, 11},  // 50 + 11 is
      {0x1000000000000800, "10", 3, 11},
      {0x1000000000100000, "10", 3, 11},  // inside the window, and 53 + 11 bits would not pay
      {0x2000000000000800, "11", 2, 11},  // more leading bits than the window
      {0x2000000000000400, "11", 2, 10},  // more trailing bits than the window
      {0xFFFFFFFFFFFFFFFF, "11", 0, 0},
      {0x0000000000000001, "11", 31, 0},  // after (0, 0); leading zeros count up to 31
      {0x0000000000000010, "10", 31, 0},  // 29 + 11 bits would not pay against 33
  };
  Chunk c = Chunk::InitChunk({});
  std::uint64_t bits = 0;
  std::uint32_t t = 0;
  ASSERT_TRUE(c.Add(t, 0.0));
  ASSERT_TRUE(c.Add(t += 10, 0.0));
  std::vector<Point> points = {{0, 0.0}, {10, 0.0}};
  for (const auto& row : cases) {
    const std::size_t before = bitText(c.stream()).size();
    bits ^= row.x;
    ASSERT_TRUE(c.Add(t += 10, std::bit_cast<double>(bits)));
    points.push_back({t, std::bit_cast<double>(bits)});
    const std::string field = bitText(c.stream()).substr(before + 1);
    const std::string form = row.form;
    EXPECT_EQ(field.substr(0, form.size()), form) << std::hex << row.x;
    EXPECT_EQ(c.window(), std::make_pair(row.lead, row.trail)) << std::hex << row.x;
    const std::size_t width = form == "0"    ? 1
                              : form == "10" ? 2 + 64 - row.lead - row.trail
                                             : 13 + 64 - row.lead - row.trail;
    EXPECT_EQ(field.size(), width) << std::hex << row.x;
  }
  EXPECT_EQ(query(c, 0, maxTime), points);
}

// A window header whose leading and meaningful bits add up to more than 64 cannot come from
// Add; reading one ends the data instead of shifting by a negative amount.
TEST(Chunk, aWindowWiderThan64BitsEndsTheData) {
  // time "0", value "11", lead 31, meaningful bits 64, then plenty of bits
  const std::uint8_t bytes[] = {0b01111111, 0b11111111, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF,       0xFF,       0xFF, 0xFF, 0xFF};
  const Chunk c = Chunk::fromStream(10, 1.0, 2, bytes, 0, 0);
  const auto got = query(c, 0, maxTime);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::endOfData));
}

TEST(Chunk, aCallbackErrorStopsTheQuery) {
  const Chunk c = chunkOf({{100, 1.0}, {130, 2.0}, {160, 3.0}});
  int calls = 0;
  const auto s = c.QueryCB(0, maxTime, [&](std::uint32_t, double) -> Status {
    if (++calls == 2) return fail("enough");
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "enough");
  EXPECT_EQ(calls, 2);
}

// Random sequences within the format's limits go in through Add and come back through QueryCB
// unchanged, whole and through random windows.
TEST(Chunk, roundTripsRandomSequences) {
  std::mt19937_64 rng(20240611);
  auto below = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  for (int round = 0; round < 2000; ++round) {
    const int spacing = static_cast<int>(below(4));
    const int values = static_cast<int>(below(5));
    std::vector<Point> points;
    std::uint64_t t = below(1u << 31);
    double counter = static_cast<double>(below(1000000));
    const std::size_t length = 1 + below(200);
    for (std::size_t i = 0; i < length && t <= maxTime; ++i) {
      double v = 0;
      switch (values) {
        case 0:  // any bit pattern: NaNs, infinities, subnormals, negative zero
          v = std::bit_cast<double>(rng());
          break;
        case 1:  // a few values that repeat
          v = static_cast<double>(below(3)) * 0.5;
          break;
        case 2:  // a counter that grows and now and then resets
          counter = below(50) == 0 ? static_cast<double>(below(10)) : counter + 8192.0 * below(500);
          v = counter;
          break;
        case 3:  // milliseconds with fractions
          counter += static_cast<double>(below(100000)) / 1000.0;
          v = counter;
          break;
        default:
          v = std::ldexp(static_cast<double>(below(1000)), static_cast<int>(below(200)) - 100);
      }
      points.push_back({static_cast<std::uint32_t>(t), v});
      std::uint64_t step = 0;
      switch (spacing) {
        case 0:  // a refresh interval with jitter
          step = 30 + below(3) - 1;
          break;
        case 1:  // any small spacing
          step = 1 + below(5000);
          break;
        case 2:  // up to the widest gap
          step = 1 + below(2147483647);
          break;
        default:  // mostly regular, with outliers
          step = below(10) == 0 ? 1 + below(100000) : 15;
      }
      t += step;
    }
    const Chunk c = chunkOf(points);
    ASSERT_EQ(c.count(), points.size());
    ASSERT_EQ(query(c, 0, maxTime), points) << "round " << round;

    const auto a = static_cast<std::uint32_t>(below(std::uint64_t{maxTime} + 1));
    const auto b = static_cast<std::uint32_t>(below(std::uint64_t{maxTime} + 1));
    const std::uint32_t from = std::min(a, b);
    // Windows around the points are the interesting ones.
    const std::uint32_t lo = below(2) ? from : points[below(points.size())].t;
    const std::uint32_t hi = below(2) ? std::max(a, b) : points[below(points.size())].t;
    std::vector<Point> want;
    for (const Point& p : points) {
      if (lo <= p.t && p.t <= hi) want.push_back(p);
    }
    ASSERT_EQ(query(c, lo, hi), want) << "round " << round << ", " << lo << ".." << hi;
  }
}

Chunk integerChunkOf(const std::vector<Point>& points) {
  Chunk c = Chunk::InitIntegerChunk();
  for (const Point& p : points) EXPECT_TRUE(c.Add(p.t, p.v)) << p.t << " " << p.v;
  return c;
}

// Whole numbers of every kind a server reports, and the awkward ones, come back exactly from an
// integer chunk; those that stand still or rise evenly cost about two bits a point (time and
// value one each).
TEST(Chunk, integerChunksRoundTripAwkwardSeries) {
  constexpr double big = 9007199254740992.0;  // 2^53
  std::mt19937_64 rng(7);
  struct Case {
    const char* name;
    double (*value)(std::size_t i, std::mt19937_64& rng);
    double maxBitsPerPoint;  // 0: no bound
  };
  const Case cases[] = {
      {"zero", [](std::size_t, std::mt19937_64&) { return 0.0; }, 2.2},
      {"constant", [](std::size_t, std::mt19937_64&) { return 12345678.0; }, 2.2},
      {"even counter", [](std::size_t i, std::mt19937_64&) { return 1000.0 + 37.0 * i; }, 2.2},
      {"counter in blocks",
       [](std::size_t i, std::mt19937_64& r) { return 8192.0 * (i * 40 + r() % 16); }, 12},
      {"blocks, then single bytes",
       [](std::size_t i, std::mt19937_64& r) {
         return i < 100 ? 8192.0 * (i * 40 + r() % 16) : 8192.0 * 4000 + i * 3 + r() % 5;
       },
       0},
      {"changes of step at the edges of each width",
       [](std::size_t i, std::mt19937_64&) {
         // Each change and its opposite in turn, after a 1 that leaves no low zero bits out.
         static constexpr std::int64_t changes[] = {
             1,      -1,      32,         -32,         33,         -33,        512,    -512,
             513,    -513,    8192,       -8192,       8193,       -8193,      524288, -524288,
             524289, -524289, 2147483648, -2147483648, 2147483649, -2147483649};
         static std::int64_t step = 0, value = 0;
         if (i == 0) step = value = 0;
         if (i > 0) step += changes[(i - 1) % std::size(changes)];
         value += step;
         return static_cast<double>(value);
       },
       0},
      {"counter with resets",
       [](std::size_t i, std::mt19937_64& r) {
         return static_cast<double>((i % 50) * (r() % 1000));
       },
       0},
      {"negative and alternating",
       [](std::size_t i, std::mt19937_64&) { return i % 2 ? -5.0 : 5.0 * static_cast<double>(i); },
       0},
      {"the ends of the range",
       [](std::size_t i, std::mt19937_64&) { return i % 3 == 0   ? big
                                                    : i % 3 == 1 ? -big
                                                                 : 0.0; },
       0},
      {"random whole numbers",
       [](std::size_t, std::mt19937_64& r) {
         return static_cast<double>(static_cast<std::int64_t>(r() % (1ull << 54)) - (1ll << 53));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Point> points;
    std::uint32_t t = 1'800'000'000;
    for (std::size_t i = 0; i < 512; ++i) {
      points.push_back({t, c.value(i, rng)});
      t += 10;
    }
    const Chunk chunk = integerChunkOf(points);
    ASSERT_EQ(query(chunk, 0, maxTime), points);
    std::vector<Point> window(points.begin() + 100, points.begin() + 201);
    ASSERT_EQ(query(chunk, points[100].t, points[200].t), window);
    std::vector<std::uint32_t> times(600);
    std::vector<double> values(600);
    ASSERT_EQ(chunk.Decode(0, maxTime, times, values), points.size());
    EXPECT_EQ(Point(times[511], values[511]), points[511]);
    if (c.maxBitsPerPoint > 0) {
      EXPECT_LE(8.0 * chunk.stream().w.size(), c.maxBitsPerPoint * 512);
    }
  }
}

// What an integer chunk cannot hold exactly is refused, and the chunk is as it was.
TEST(Chunk, integerChunksRefuseWhatIsNoWholeNumber) {
  Chunk c = integerChunkOf({{10, 5.0}, {20, 7.0}});
  const std::string before = bitText(c.stream());
  for (const double v :
       {0.5, -0.0, 9007199254740994.0, -1e300, std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(Chunk::integral(v)) << v;
    EXPECT_FALSE(c.Add(30, v)) << v;
    EXPECT_EQ(c.count(), 2u);
    EXPECT_EQ(bitText(c.stream()), before);
  }
  ASSERT_TRUE(c.Add(30, -9007199254740992.0));
  EXPECT_EQ(query(c, 0, maxTime),
            (std::vector<Point>{{10, 5.0}, {20, 7.0}, {30, -9007199254740992.0}}));
}

// Whatever bytes lie under a chunk, a query gives points or the end-of-data error. Run under
// AddressSanitizer, this also shows that no read leaves the buffer.
TEST(Chunk, survivesArbitraryStreams) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 200000; ++round) {
    std::vector<std::uint8_t> bytes(rng() % 48);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const auto n = static_cast<std::uint8_t>(rng() % 8);
    const auto count =
        static_cast<std::uint32_t>(rng() % 4 == 0 ? rng() : rng() % (bytes.size() * 8 + 4));
    const auto firstT = static_cast<std::uint32_t>(rng());
    const Chunk c = Chunk::fromStream(firstT, std::bit_cast<double>(rng()), count, bytes,
                                      static_cast<std::uint8_t>(rng()), n, round % 2 == 1);
    const auto from = static_cast<std::uint32_t>(rng() % 2 ? 0 : rng());
    const auto to = static_cast<std::uint32_t>(rng() % 2 ? maxTime : rng());
    std::uint64_t calls = 0;
    const auto s = c.QueryCB(from, to, [&](std::uint32_t t, double) -> Status {
      ++calls;
      EXPECT_TRUE(from <= t && t <= to);
      return {};
    });
    ASSERT_TRUE(s || s.error().is(ErrorKind::endOfData)) << "round " << round;
    ASSERT_LE(calls, count);
  }
}

TEST(ChunkDeathTest, aBufferWithBytesCannotStartAChunk) {
  ByteBuffer used;
  used.push_back(1);
  EXPECT_DEATH((void)Chunk::InitChunk(std::move(used)), "internal error: bad input");
}

}  // namespace
}  // namespace skerry::ts
