/*
 * Checks the limit on repeated log records: ten per key are written within a second, the rest are
 * counted, and one summary reports the count. The first tests drive RecordLimiter directly and
 * pass it the time, so they need no sleeping. The clientLogTest ones go through the process-wide
 * limiter and a handler that writes to a temporary file, where summaries appear either when the
 * second is over or when flushSuppressed is called.
 */
#include "log/limiter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "log/handler.hpp"

namespace skerry::log {
namespace {

using namespace std::chrono_literals;
using Clock = RecordLimiter::Clock;
using Verdict = RecordLimiter::Verdict;
using Summaries = std::vector<RecordLimiter::Summary>;

const auto here = std::source_location::current();
const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(RecordLimiter, tenASecondAreWrittenAndTheRestSummedUpOnce) {
  RecordLimiter lim;
  Summaries due;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(lim.admit(Level::error, "m", "10.0.0.1", here, t0 + i * 10ms, due), Verdict::write);
  }
  EXPECT_FALSE(lim.nextDue());
  EXPECT_EQ(lim.admit(Level::error, "m", "10.0.0.1", here, t0 + 200ms, due), Verdict::countFirst);
  // The second counts from the first record at t0, not from the first one held back at t0 + 200ms.
  EXPECT_EQ(lim.nextDue(), t0 + 1s);
  for (int i = 0; i < 4311; ++i) {
    EXPECT_EQ(lim.admit(Level::error, "m", "10.0.0.1", here, t0 + 999ms, due), Verdict::count);
  }
  EXPECT_TRUE(due.empty());
  lim.expire(t0 + 999ms, due);
  EXPECT_TRUE(due.empty());

  // The next record, a second after the first, comes after the summary and
  // begins a new second.
  EXPECT_EQ(lim.admit(Level::error, "m", "10.0.0.1", here, t0 + 1s, due), Verdict::write);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].level, Level::error);
  EXPECT_EQ(due[0].message, "m");
  EXPECT_EQ(due[0].ip, "10.0.0.1");
  EXPECT_EQ(due[0].count, 4312u);
  EXPECT_EQ(due[0].where.line(), here.line());
  EXPECT_FALSE(lim.nextDue());
  EXPECT_EQ(lim.keys(), 1u);
  // A second without excess leaves nothing to say.
  due.clear();
  // The second begun at t0 + 1s runs out here and its key is dropped, so idle keys do not pile up.
  lim.expire(t0 + 2s, due);
  EXPECT_TRUE(due.empty());
  EXPECT_EQ(lim.keys(), 0u);
}

TEST(RecordLimiter, messageAndAddressTogetherMakeTheKey) {
  RecordLimiter lim;
  Summaries due;
  // Thirty records in the same instant, ten for each pair. Were the message alone the key, m would
  // have 20 and its eleventh would be held back.
  for (int i = 0; i < 10; ++i) {
    for (const auto& [m, ip] : {std::pair{"m", "a"}, {"m", "b"}, {"n", "a"}}) {
      EXPECT_EQ(lim.admit(Level::warn, m, ip, here, t0, due), Verdict::write) << m << ip;
    }
  }
  EXPECT_EQ(lim.admit(Level::warn, "m", "b", here, t0, due), Verdict::countFirst);
  lim.expire(t0 + 1s, due);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].message, "m");
  EXPECT_EQ(due[0].ip, "b");
  EXPECT_EQ(due[0].count, 1u);
}

// Addresses can be made up (X-Forwarded-For): past the cap they share one
// count, and the bookkeeping stays the same size.
TEST(RecordLimiter, keysBeyondTheCapShareOneSummary) {
  RecordLimiter lim;
  Summaries due;
  int written = 0;
  for (int i = 0; i < 10000; ++i) {
    // Each i gives its own address, as 5000 gives 10.0.19.136. At 50us apart, all 10000 fall
    // within half a second.
    const std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    const Level level = i == 5000 ? Level::error : Level::warn;
    if (lim.admit(level, "m", ip, here, t0 + i * 50us, due) == Verdict::write) ++written;
  }
  EXPECT_EQ(lim.keys(), RecordLimiter::maxKeys);
  // The first maxKeys addresses write one record each under their own key; the later ones share a
  // single allowance of perSecond.
  EXPECT_EQ(written, static_cast<int>(RecordLimiter::maxKeys + RecordLimiter::perSecond));
  lim.expire(t0 + 2s, due);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].ip, "");
  EXPECT_EQ(due[0].message, "m");
  // One error among the warnings held back is enough to raise the summary's level.
  EXPECT_EQ(due[0].level, Level::error);
  EXPECT_EQ(due[0].count, 10000 - static_cast<uint64_t>(written));
  EXPECT_EQ(lim.keys(), 0u);
}

// The process-wide limiter, writing through a handler to a file.
class clientLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::useZone("UTC");
    detail::setClock(&testing::fixedTime);
    detail::install(std::make_unique<logHandler>(out_.fd(), HandlerOptions{}));
  }
  void TearDown() override {
    // Static because the handler installed here can go on using the descriptor after the test.
    static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The handler on out_ must be replaced before out_ is destroyed with the fixture.
    detail::install(std::make_unique<logHandler>(devNull, HandlerOptions{}));
    detail::setClock(nullptr);
  }
  std::string captured() const { return out_.contents(); }
  // Reads the whole file again every 10ms; false means the limit passed without the text.
  bool waitFor(std::string_view text, std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (captured().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  testing::TempFile out_;
};

size_t lines(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(clientLogTest, aFloodIsSummedUpWithoutAFurtherRecord) {
  // The line of the clientError call, which the summary must name. Keep the distance of two: a
  // line added in between breaks the expected text.
  const int line = __LINE__ + 2;
  for (int i = 0; i < 1000; ++i) {
    clientError("http: no data for server", {"server", "x"}, {"ip", "10.9.9.1"});
  }
  // The collectors' records are never limited.
  for (int i = 0; i < 100; ++i) log::error("failed to get WAL counts", {"server", "db1"});
  const std::string summary =
      "2025-03-07 14:05:09.042 ERROR tests/log/limiter_test.cpp:" + std::to_string(line) +
      " 990 similar records suppressed message=\"http: no data for "
      "server\" ip=10.9.9.1\n";
  // Within about a second, by the flusher alone.
  ASSERT_TRUE(waitFor(summary, 5s)) << captured();
  const std::string got = captured();
  EXPECT_EQ(lines(got, " http: no data for server server=x ip=10.9.9.1\n"), 10u);
  EXPECT_EQ(lines(got, " failed to get WAL counts server=db1\n"), 100u);
  EXPECT_EQ(lines(got, "suppressed"), 1u);
}

TEST_F(clientLogTest, pendingCountsAreWrittenAtShutdown) {
  // Ten are written and two held back. The limiter outlives each test, so the message and address
  // differ from the other tests' to keep the counts apart.
  for (int i = 0; i < 12; ++i) clientWarn("sse stream closed, client too slow", {"ip", "10.9.9.2"});
  flushSuppressed();
  EXPECT_NE(captured().find(" WARN tests/log/limiter_test.cpp:"), std::string::npos);
  EXPECT_NE(captured().find(" 2 similar records suppressed message=\"sse stream closed, client too "
                            "slow\" ip=10.9.9.2\n"),
            std::string::npos)
      << captured();
}

// Threads logging at once lose no count: what is not written is summed up.
TEST_F(clientLogTest, concurrentFloodsLoseNoCount) {
  constexpr int threads = 8;
  constexpr int each = 5000;
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([t] {
        // Three addresses for eight threads, so threads compete for the same key.
        const std::string ip = "10.9.8." + std::to_string(t % 3);
        for (int i = 0; i < each; ++i) clientError("concurrent", {"ip", ip});
      });
    }
  }
  // The pool's scope has ended and joined its threads, so none of them can log after this flush.
  flushSuppressed();
  const std::string got = captured();
  // The leading space keeps summaries out, since there the text follows message= directly.
  uint64_t total = lines(got, " concurrent ip=");
  const std::regex summary(" (\\d+) similar records suppressed message=concurrent ip=");
  // A flood lasting over a second can leave several summaries for one address, so their counts are
  // added up.
  for (std::sregex_iterator it(got.begin(), got.end(), summary), end; it != end; ++it) {
    total += std::stoull((*it)[1]);
  }
  EXPECT_EQ(total, static_cast<uint64_t>(threads * each));
}

}  // namespace
}  // namespace skerry::log
