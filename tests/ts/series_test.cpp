#include "ts/series.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace skerry::ts {
namespace {

using namespace std::chrono_literals;
using Span = Series::ChunkSpan;

Clock::time_point at(std::int64_t secs) {
  return Clock::time_point(std::chrono::seconds(secs));
}

// Points every `step` seconds from `first` to `last`, each valued at its time.
void fill(Series& s, std::int64_t first, std::int64_t last, std::int64_t step) {
  for (std::int64_t t = first; t <= last; t += step) {
    ASSERT_TRUE(s.Add(at(t), static_cast<double>(t))) << t;
  }
}

TEST(Series, startsANewChunkOnceTheLastSpansItsRange) {
  const struct {
    std::int64_t step, last;
    std::vector<Span> spans;
  } cases[] = {
      {30, 390, {{0, 150, 6}, {180, 330, 6}, {360, 390, 2}}},
      {150, 450, {{0, 150, 2}, {300, 450, 2}}},
      {200, 600, {{0, 200, 2}, {400, 600, 2}}},
      {149, 447, {{0, 298, 3}, {447, 447, 1}}},
  };
  for (const auto& c : cases) {
    Series s;
    fill(s, 0, c.last, c.step);
    EXPECT_EQ(s.chunkSpans(), c.spans) << "every " << c.step << "s";
  }
}

TEST(Series, dropsFractionsOfASecond) {
  Series s;
  ASSERT_TRUE(s.Add(at(10) + 999ms, 1.0));
  const auto again = s.Add(at(10) + 500ms, 2.0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::outOfSequence));
  EXPECT_EQ(s.QueryGrowth(at(10), at(10)), 0.0);
}

TEST(Series, expiresWholeChunksOlderThanItsRange) {
  const struct {
    std::int64_t last, now;
    std::vector<Span> spans;
  } cases[] = {
      // cutoff 700: the chunks that end at 150, 330, 510 and 690 go
      {990, 1000, {{720, 870, 6}, {900, 990, 4}}},
      // cutoff 690: a chunk that ends at the cutoff stays
      {990, 990, {{540, 690, 6}, {720, 870, 6}, {900, 990, 4}}},
      // nothing newer than the cutoff: everything goes
      {990, 1291, {}},
      // before the epoch plus the range nothing is old enough
      {90, 100, {{0, 90, 4}}},
  };
  for (const auto& c : cases) {
    Series s;
    fill(s, 0, c.last, 30);
    s.Expire(at(c.now));
    EXPECT_EQ(s.chunkSpans(), c.spans) << "expired at " << c.now;
  }
}

TEST(Series, startsAgainAfterEverythingExpired) {
  Series s;
  fill(s, 1000, 1300, 30);
  s.Expire(at(1700));
  EXPECT_EQ(s.chunkSpans(), std::vector<Span>{});
  EXPECT_EQ(s.QueryGrowth(at(1400), at(1700)), -1.0);
  ASSERT_TRUE(s.Add(at(1700), 5000.0));
  EXPECT_EQ(s.chunkSpans(), (std::vector<Span>{{1700, 1700, 1}}));
  EXPECT_EQ(s.QueryGrowth(at(1400), at(1700)), 0.0);
}

TEST(Series, growthIsTheIncreaseInsideTheWindow) {
  const struct {
    std::vector<std::pair<std::int64_t, double>> points;
    std::int64_t from, to;
    double growth;
  } cases[] = {
      {{{0, 10}, {30, 12}, {60, 15}}, 0, 60, 5},
      {{{0, 10}, {30, 12}, {60, 3}}, 0, 60, 0},  // a reset
      {{{0, 10}, {30, 12}, {60, 15}}, 30, 30, 0},
      {{{0, 10}, {30, 12}, {60, 15}}, 31, 59, -1},
      {{{0, 10}, {30, 12}, {60, 15}}, 61, 1000, -1},
      {{{0, 10}, {30, 12}, {60, 15}}, 1, 60, 3},
      {{{0, 10}, {30, 12}, {60, 15}}, 0, 59, 2},
      {{{0, 10}, {30, 12}, {60, 3}, {90, 7}}, 60, 90, 4},  // after the reset left the window
      {{}, 0, 1000, -1},
  };
  for (const auto& c : cases) {
    Series s;
    for (const auto& [t, v] : c.points) ASSERT_TRUE(s.Add(at(t), v));
    EXPECT_EQ(s.QueryGrowth(at(c.from), at(c.to)), c.growth) << c.from << ".." << c.to;
  }
}

TEST(Series, growthSpansChunks) {
  Series s;
  fill(s, 0, 990, 30);
  // The first point inside is 120, the last 480, in different chunks.
  EXPECT_EQ(s.QueryGrowth(at(100), at(500)), 360.0);
  EXPECT_EQ(s.QueryGrowth(at(690), at(990)), 300.0);
}

TEST(Series, aClockSetBackLosesPointsUntilTheChunkCloses) {
  Series s;
  fill(s, 0, 90, 30);
  const auto back = s.Add(at(45), 1.0);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message, "out of sequence");

  fill(s, 120, 150, 30);
  // The last chunk is due to close, so the earlier point starts the next chunk.
  ASSERT_TRUE(s.Add(at(100), 1000.0));
  EXPECT_EQ(s.chunkSpans(), (std::vector<Span>{{0, 150, 6}, {100, 100, 1}}));
  // First and last are taken in list order: 0, then 1000 at time 100.
  EXPECT_EQ(s.QueryGrowth(at(0), at(200)), 1000.0);
}

// Appends and expiry against concurrent queries; run under ThreadSanitizer too.
TEST(Series, queriesRunBesideAppendsAndExpiry) {
  Series s;
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto g = s.QueryGrowth(at(0), at(1'000'000));
        ASSERT_TRUE(g.has_value());
        // Values equal times, every 10 s: any growth is a whole number of steps.
        ASSERT_TRUE(*g == -1.0 || std::fmod(*g, 10.0) == 0.0) << *g;
      }
    });
  }
  for (std::int64_t t = 0; t < 200'000; t += 10) {
    ASSERT_TRUE(s.Add(at(t), static_cast<double>(t)));
    if (t % 60 == 0) s.Expire(at(t));
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(s.QueryGrowth(at(199'990 - 300), at(199'990)), 300.0);
}

}  // namespace
}  // namespace skerry::ts
