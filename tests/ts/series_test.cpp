#include "ts/series.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Series, expiresChunksAheadOfAClockSetBack) {
  // Points every 30 s from 0 to 990 give chunks that end at 150, 330, 510, 690, 870 and 990.
  const struct {
    std::int64_t now;
    std::vector<Span> spans;
  } cases[] = {
      // a step back by the tolerance keeps the last chunk
      {930, {{540, 690, 6}, {720, 870, 6}, {900, 990, 4}}},
      // one second more drops it
      {929, {{540, 690, 6}, {720, 870, 6}}},
      // cutoff 300, latest 660: expired at both ends
      {600, {{180, 330, 6}, {360, 510, 6}}},
      // back at the epoch: everything lies ahead
      {0, {}},
  };
  for (const auto& c : cases) {
    Series s;
    fill(s, 0, 990, 30);
    s.Expire(at(c.now));
    EXPECT_EQ(s.chunkSpans(), c.spans) << "expired at " << c.now;
  }
}

// A series as a collector drives it: a point every 30 s, an expiry pass every second cycle.
struct Cycles {
  explicit Cycles(std::int64_t start) : now(start) {}

  void run(int cycles) {
    for (int i = 0; i < cycles; ++i) {
      counter += 10;
      if (!s.Add(at(now), counter)) ++refused;
      if (++cycle % 2 == 0) s.Expire(at(now));
      mostChunks = std::max(mostChunks, s.chunkSpans().size());
      now += 30;
    }
  }
  std::int64_t last() const { return now - 30; }

  Series s;
  std::int64_t now;
  double counter = 0;
  int cycle = 0;
  int refused = 0;
  size_t mostChunks = 0;
};

TEST(Series, takesPointsAgainAfterAClockSetBack) {
  // After 10 cycles the last chunk is open and refuses the earlier points until the next expiry
  // pass; after 12 it is full, and the earlier point starts a chunk behind it.
  const struct {
    int before, refused;
    std::vector<Span> spans;
  } cases[] = {
      {10, 2, {{96'760, 96'910, 6}, {96'940, 96'970, 2}}},
      {12, 0, {{96'760, 96'910, 6}, {96'940, 97'030, 4}}},
  };
  for (const auto& c : cases) {
    Cycles run(100'000);
    run.run(c.before);
    run.now -= 3600;
    run.run(10);
    EXPECT_EQ(run.refused, c.refused) << c.before;
    EXPECT_EQ(run.s.chunkSpans(), c.spans) << c.before;
    const double kept = 10 - c.refused;
    EXPECT_EQ(run.s.QueryGrowth(at(run.last() - 300), at(run.last())), 10 * (kept - 1)) << c.before;
  }
}

TEST(Series, staysBoundedThroughRepeatedSetBacks) {
  // Runs of whole chunks, so that every step back finds the last chunk full and its first point
  // starts a new chunk behind the ones ahead. The clock goes back further than it goes forward.
  Cycles run(100'000'000);
  for (int round = 0; round < 500; ++round) {
    run.run(6 * (1 + round % 4));
    run.now -= round % 3 == 0 ? 45 : 3600;
  }
  // A range of 300 s in chunks of 150 s, expired once a minute, takes at most four chunks; a
  // step within the tolerance may start one more behind the last.
  EXPECT_LE(run.mostChunks, 5u);

  run.now -= 3600;
  run.run(14);
  // Eleven points lie in the window, the last ones added.
  EXPECT_EQ(run.s.QueryGrowth(at(run.last() - 300), at(run.last())), 100.0);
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
