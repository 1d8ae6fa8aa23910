/*
 * Checks how single parts of a log record become text: the name of a level, the rendering and
 * quoting of a value, and the test for an empty value. The functions are called directly, without
 * handler or clock, mostly over tables of inputs and expected texts.
 */
#include "log/record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace skerry::log {
namespace {

using namespace std::chrono_literals;

TEST(levelName, namesAndOffsets) {
  // A level between two named ones takes the lower name plus the distance: 7 is 4 + 3, so WARN+3.
  // Below debug there is no lower name, so the distance turns negative: -6 is -4 - 2, so DEBUG-2.
  const std::pair<int, const char*> cases[] = {
      {-4, "DEBUG"},   {0, "INFO"},     {4, "WARN"},   {8, "ERROR"},   {2, "INFO+2"},
      {-6, "DEBUG-2"}, {-1, "DEBUG+3"}, {7, "WARN+3"}, {9, "ERROR+1"}, {100, "ERROR+92"},
  };
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(levelName(static_cast<Level>(level)), name) << level;
  }
}

// quoteValue writes into a string it is given; a fresh one for each call keeps the table's cases
// apart.
std::string quoted(const Value& v) {
  std::string out;
  quoteValue(out, v);
  return out;
}

TEST(quoteValue, rendersEachKindAndQuotesOnlyWhenNeeded) {
  const Error err("dial tcp: connection refused");
  const Error bare("eof");
  const std::string owned = "db1";
  const std::pair<Value, const char*> cases[] = {
      {"abc", "abc"},
      {owned, "db1"},
      {std::string_view("a b"), R"("a b")"},
      {"", ""},
      {"k=v", R"("k=v")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // printable non-ASCII stays bare
      {"caf\xc3\xa9 x", "\"caf\xc3\xa9 x\""},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {true, "true"},
      {false, "false"},
      {30s, "30s"},
      {90s, "1m30s"},
      {1500us, "1.5ms"},
      {std::chrono::nanoseconds(0), "0s"},
      {err, R"("dial tcp: connection refused")"},
      {bare, "eof"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(quoted(value), want);
}

TEST(valueNeedsQuoting, belowThirtyThreeEqualsQuoteAndWhatIsNotPrintable) {
  for (int c = 0; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    // The bound 33 takes in the control characters and the space, which is 32; 0x7f is the one
    // control character above them.
    const bool want = c < 33 || ch == '=' || ch == '"' || c == 0x7f;
    // The explicit length of 1 lets the zero byte be tested too; as a C string it would be empty.
    EXPECT_EQ(valueNeedsQuoting(std::string_view(&ch, 1)), want) << c;
  }
  // Empty text stays bare, so such a value prints as nothing after the equals sign.
  EXPECT_FALSE(valueNeedsQuoting(""));
  EXPECT_FALSE(valueNeedsQuoting("caf\xc3\xa9\xe2\x9c\x93"));
  // A C1 control (a terminal's one-byte CSI), invalid UTF-8, a line separator.
  EXPECT_TRUE(
      valueNeedsQuoting("a\xc2\x9b"
                        "2J"));
  EXPECT_TRUE(valueNeedsQuoting("a\xff"));
  EXPECT_TRUE(valueNeedsQuoting("a\xe2\x80\xa8"));
}

TEST(value, emptyOnlyWithoutValueOrWithEmptyText) {
  EXPECT_TRUE(Value().isEmpty());
  EXPECT_TRUE(Value("").isEmpty());
  // Zero and false are real values and must not be taken for missing ones.
  EXPECT_FALSE(Value(0).isEmpty());
  EXPECT_FALSE(Value(false).isEmpty());
  // The array's only member is a default attribute, yet the group itself does not count as empty.
  const Attr none[1];
  EXPECT_FALSE(Value(none).isEmpty());
}

}  // namespace
}  // namespace skerry::log
