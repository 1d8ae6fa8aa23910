/*
 * Feeds TrimAfterPeak made-up connection counts to pin when a falling load asks for a trim. Calls
 * to opened and closed pass the count after the change, and closed returns whether to trim now.
 */
#include "web/server/memory_trim.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace skerry::web {
namespace {

// The counts at which connections closing one by one from `peak` trim.
std::vector<size_t> trimsClosingFrom(size_t peak) {
  TrimAfterPeak t;
  for (size_t open = 1; open <= peak; ++open) t.opened(open);
  std::vector<size_t> at;
  for (size_t open = peak; open-- > 0;) {
    if (t.closed(open)) at.push_back(open);
  }
  return at;
}

TEST(TrimAfterPeak, aBurstsEndTrimsEachTimeTheCountHalvesAndWhenAllAreClosed) {
  // No trim follows at 31, half of 62: once the count has fallen that low, only reaching zero
  // trims.
  EXPECT_EQ(trimsClosingFrom(1000), (std::vector<size_t>{500, 250, 125, 62, 0}));
  EXPECT_EQ(trimsClosingFrom(TrimAfterPeak::minPeak), (std::vector<size_t>{32, 0}));
  EXPECT_TRUE(trimsClosingFrom(TrimAfterPeak::minPeak - 1).empty());
}

TEST(TrimAfterPeak, aSmallLoadAfterABurstHasEndedNeverTrims) {
  TrimAfterPeak t;
  for (size_t open = 1; open <= 100; ++open) t.opened(open);
  for (size_t open = 100; open-- > 0;) t.closed(open);
  for (int i = 0; i < 100; ++i) {
    t.opened(2);
    EXPECT_FALSE(t.closed(1));
    EXPECT_FALSE(t.closed(0));
  }
}

TEST(TrimAfterPeak, aSteadyLoadNeverTrims) {
  TrimAfterPeak t;
  for (size_t open = 1; open <= 1000; ++open) t.opened(open);
  for (int i = 0; i < 10000; ++i) {
    // The count swings between 600 and 1000, so it stays above 500, half the peak.
    EXPECT_FALSE(t.closed(999 - i % 400));
    t.opened(1000 - i % 400);
  }
}

}  // namespace
}  // namespace skerry::web
