#include "ts/history.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace skerry::ts {
namespace {

using namespace std::chrono_literals;
using Values = std::vector<std::optional<double>>;

constexpr std::optional<double> none = std::nullopt;

Clock::time_point at(std::int64_t secs) {
  return Clock::time_point(std::chrono::seconds(secs));
}

// One series, appended to every `step` seconds from `first` on; a missing
// value is a cycle that failed and stores nothing.
std::unique_ptr<History> oneSeries(const Values& values, std::int64_t first = 1000,
                                   std::int64_t step = 10) {
  auto h = std::make_unique<History>(1h, 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]) h->Append(at(first + static_cast<std::int64_t>(i) * step), {{values[i]}});
  }
  return h;
}

// The values of series 0 over `count` buckets, nullopt where unknown.
Values read(const History& h, SeriesKind kind, std::uint32_t first, std::uint32_t step,
            std::uint32_t count) {
  std::vector<double> out(count);
  const HistoryColumn column{0, kind, out};
  h.Read({first, step, count}, {&column, 1});
  Values v;
  for (double x : out) v.push_back(std::isnan(x) ? none : std::optional<double>(x));
  return v;
}

TEST(History, countersReadAsRatesAcrossResetsAndGaps) {
  const struct {
    const char* what;
    Values counter;  // every 10 s from 1000
    std::uint32_t step;
    Values rates;  // from 1000
  } cases[] = {
      {"steady", {0, 100, 300, 300}, 10, {none, 10, 20, 0}},
      // pg_stat_reset(): the fall says nothing, the next pair does
      {"statistics reset", {5000, 6000, 40, 240}, 10, {none, 100, none, 20}},
      // down for two cycles, back with counters from zero
      {"server restart", {500, 600, none, none, 3, 103}, 10, {none, 10, none, none, none, 10}},
      // down for two cycles, back with the counters kept: the gap's average
      {"restart keeping counters",
       {500, 600, none, none, 900, 1000},
       10,
       {none, 10, none, none, 10, 10}},
      // 30 s buckets take the pair that enters them from the bucket before
      {"downsampled", {0, 10, 20, 50, 80, 110}, 30, {1, 3}},
      // a reset inside a bucket leaves the bucket's other pairs
      {"reset inside a bucket", {0, 10, 20, 2, 12, 22}, 30, {1, 1}},
  };
  for (const auto& c : cases) {
    const auto h = oneSeries(c.counter);
    EXPECT_EQ(
        read(*h, SeriesKind::counter, 1000, c.step, static_cast<std::uint32_t>(c.rates.size())),
        c.rates)
        << c.what;
  }
}

TEST(History, gaugesGiveTheirLastValueAndGapsStayUnknown) {
  // A failed cycle at 1020 and 1030; the window reaches past the last point.
  const auto h = oneSeries({3, 5, none, none, 7, 2});
  EXPECT_EQ(read(*h, SeriesKind::gauge, 1000, 10, 7), (Values{3, 5, none, none, 7, 2, none}));
  EXPECT_EQ(read(*h, SeriesKind::gauge, 1000, 30, 2), (Values{5, 2}));
  // A window that starts inside the history, and one before it.
  EXPECT_EQ(read(*h, SeriesKind::gauge, 1040, 10, 2), (Values{7, 2}));
  EXPECT_EQ(read(*h, SeriesKind::gauge, 900, 50, 3), (Values{none, none, 7}));
}

// Whole numbers and fractions in turn: each value that is none ends an integer chunk, and the
// reads see one series all the same.
TEST(History, readsASeriesThatTurnsBetweenWholeNumbersAndFractions) {
  const Values values{0, 0, 1.5, 2, 3, none, 4.25, 1e300, 5, 6, 6, 2.5, 7, 9007199254740994.0, 8};
  const auto h = oneSeries(values);
  EXPECT_EQ(read(*h, SeriesKind::gauge, 1000, 10, values.size()), values);
  EXPECT_EQ(read(*h, SeriesKind::counter, 1040, 10, 3), (Values{0.1, none, 0.0625}));
  EXPECT_EQ(read(*h, SeriesKind::counter, 1080, 10, 3), (Values{none, 0.1, 0}));
}

TEST(History, aCounterWindowStartsFromThePointBeforeIt) {
  // Enough points for several chunks, so that the one before the window is
  // the last of a closed chunk.
  Values counter;
  for (int i = 0; i < 2000; ++i) counter.push_back(i * 20.0);
  const auto h = oneSeries(counter, 1000, 1);
  EXPECT_EQ(read(*h, SeriesKind::counter, 2600, 1, 3), (Values{20, 20, 20}));
  EXPECT_EQ(read(*h, SeriesKind::counter, 1512, 1, 1), (Values{20}));
}

TEST(History, keepsEachSeriesOnItsOwnPace) {
  History h(1h, 2);
  for (int i = 0; i < 12; ++i) {
    // The second series is read once a minute, like database sizes.
    const std::optional<double> size = i % 6 == 0 ? std::optional<double>(1e9 + i) : none;
    h.Append(at(1000 + i * 10), {{double(i), size}});
  }
  std::vector<double> a(12), b(12);
  const HistoryColumn columns[] = {{0, SeriesKind::gauge, a}, {1, SeriesKind::gauge, b}};
  h.Read({1000, 10, 12}, columns);
  EXPECT_EQ(a[11], 11);
  EXPECT_EQ(b[0], 1e9);
  EXPECT_EQ(b[6], 1e9 + 6);
  EXPECT_TRUE(std::isnan(b[1]) && std::isnan(b[7]));
  EXPECT_EQ(h.oldest(), 1000u);
  EXPECT_EQ(h.newest(), 1110u);
}

TEST(History, dropsPointsAtOrBeforeTheLastOne) {
  History h(1h, 1);
  h.Append(at(1000), {{1.0}});
  h.Append(Clock::time_point(std::chrono::milliseconds(1000'500)), {{2.0}});
  h.Append(at(990), {{3.0}});
  h.Append(at(1001), {{4.0}});
  EXPECT_EQ(read(h, SeriesKind::gauge, 990, 1, 12),
            (Values{none, none, none, none, none, none, none, none, none, none, 1, 4}));
}

// A collector's driving: a point every `step` seconds, an expiry pass every
// minute, from `from` to `to`.
void drive(History& h, std::int64_t from, std::int64_t to, std::int64_t step) {
  for (std::int64_t t = from; t <= to; t += step) {
    h.Append(at(t), {{double(t)}});
    if (t % 60 == 0) h.Expire(at(t));
  }
}

TEST(History, keepsNoMoreThanItsRangeAndAQuarter) {
  for (const auto range : {60s, 3600s, 6 * 3600s}) {
    History h(range, 1);
    drive(h, 60, 3 * range.count(), 10);
    const auto kept = h.newest().value() - h.oldest().value();
    EXPECT_GE(kept, range.count() - 10) << range.count();
    EXPECT_LE(kept, range.count() + range.count() / 4 + 60) << range.count();
  }
}

TEST(History, aClockSetBackDropsWhatLiesAheadAndTakesPointsAgain) {
  History h(1h, 1);
  drive(h, 100'020, 110'000, 10);
  // Set back by a day: everything lies ahead and goes at the next pass.
  h.Expire(at(23'600));
  EXPECT_EQ(h.oldest(), std::nullopt);
  drive(h, 23'610, 27'200, 10);
  EXPECT_EQ(h.newest(), 27'200u);
  EXPECT_LE(27'200u - h.oldest().value(), 3600u + 900 + 60);
  // Within the tolerance nothing is dropped; the points wait for the clock.
  drive(h, 27'210, 27'300, 10);
  h.Expire(at(27'300 - Series::futureToleranceSecs));
  EXPECT_EQ(h.newest(), 27'300u);
  h.Append(at(27'250), {{1.0}});
  EXPECT_EQ(read(h, SeriesKind::gauge, 27'250, 50, 2), (Values{27'290, 27'300}));
}

// The fixture's rows: the Unix second, then a value or nothing per series.
std::vector<std::vector<std::optional<double>>> fixtureRows() {
  std::ifstream in(SKERRY_TS_FIXTURES "/history_pgbench.csv");
  std::vector<std::vector<std::optional<double>>> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::optional<double>> row;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) {
      row.push_back(field.empty() ? none : std::optional<double>(std::stod(field)));
    }
    if (line.ends_with(',')) row.push_back(none);
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(History, storesARecordedServerInAtMostTwoBytesAPoint) {
  const auto rows = fixtureRows();
  ASSERT_GE(rows.size(), 600u);
  ASSERT_EQ(rows[0].size(), historySeriesCount + 1);
  // Every recorded second as a 1 s refresh, and every tenth as a 10 s one,
  // each row the values of one cycle.
  for (const std::size_t every : {1, 10}) {
    History h(24h, historySeriesCount);
    std::int64_t t = 1'800'000'000;
    for (std::size_t i = 0; i < rows.size(); i += every) {
      h.Append(at(t), std::span(rows[i]).subspan(1));
      t += static_cast<std::int64_t>(every);
    }
    const auto f = h.footprint();
    const double perPoint = double(f.streamBytes) / double(f.points);
    RecordProperty("bytes_per_point_every_" + std::to_string(every), std::to_string(perPoint));
    std::cout << "every " << every << " s: " << f.points << " points, " << perPoint
              << " stream bytes a point, " << double(f.heapBytes) / double(f.points)
              << " bytes held a point\n";
    EXPECT_LE(perPoint, 2.0) << every;
  }
}

// Every recorded value comes back as it was stored, whichever form its chunk took.
TEST(History, readsARecordedServerBackExactly) {
  const auto rows = fixtureRows();
  ASSERT_GE(rows.size(), 600u);
  History h(24h, historySeriesCount);
  const std::int64_t first = 1'800'000'000;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    h.Append(at(first + static_cast<std::int64_t>(i)), std::span(rows[i]).subspan(1));
  }
  for (std::size_t s = 0; s < historySeriesCount; ++s) {
    SCOPED_TRACE(historySeries[s].name);
    std::vector<double> out(rows.size());
    const HistoryColumn column{s, SeriesKind::gauge, out};
    h.Read({static_cast<std::uint32_t>(first), 1, static_cast<std::uint32_t>(rows.size())},
           {&column, 1});
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(std::isnan(out[i]) ? none : std::optional<double>(out[i]), rows[i][s + 1]) << i;
    }
  }
}

TEST(History, readsRunBesideAppendsAndExpiry) {
  History h(60s, 2);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // The writer goes on until the reader has read a hundred times meanwhile.
  std::thread writer([&] {
    for (std::int64_t t = 1; t <= 1000 || reads < 100; ++t) {
      h.Append(at(t), {{double(t), double(-t)}});
      if (t % 60 == 0) h.Expire(at(t));
    }
    done = true;
  });
  std::vector<double> a(120), b(120);
  const HistoryColumn columns[] = {{0, SeriesKind::counter, a}, {1, SeriesKind::gauge, b}};
  while (!done) {
    const auto newest = h.newest();
    if (!newest || *newest < 120) continue;
    h.Read({*newest - 119, 1, 120}, columns);
    // A counter rising by one a second reads as 1 wherever it has a pair.
    for (double x : a) ASSERT_TRUE(std::isnan(x) || x == 1.0);
    ++reads;
  }
  writer.join();
  EXPECT_GE(reads, 100);
}

}  // namespace
}  // namespace skerry::ts
