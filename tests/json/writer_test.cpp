/*
 * Pins the exact text the JSON writer produces: string escapes, number and time formats,
 * separators and map order. Small helpers run one Writer call into an empty string, and the tables
 * compare the result with literals. Two wider checks go beyond the tables: a special byte at each
 * position of short strings, and pseudo-random text read back with nlohmann::json. The writer
 * appends to a string the caller owns and keeps its error until asked, so the failure test looks
 * at both the status and the output.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "text/quote.hpp"

namespace skerry::json {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

std::string encodeString(std::string_view text) {
  std::string out;
  Writer(out).string(text);
  return out;
}

// Expects success, so a value that JSON has no form for needs a Writer of its own, as in
// refusesWhatJsonCannotExpress.
std::string encodeNumber(double value) {
  std::string out;
  Writer w(out);
  w.number(value);
  EXPECT_TRUE(w.ok()) << value;
  return out;
}

std::string encodeInstant(system_clock::time_point t, std::chrono::seconds offset = 0s) {
  std::string out;
  Writer(out).instant(t, offset);
  return out;
}

// The sum is in nanoseconds and converts back implicitly only where system_clock ticks at least
// that finely, as it does in libstdc++.
system_clock::time_point utc(std::chrono::sys_days day, std::chrono::nanoseconds sinceMidnight) {
  return system_clock::time_point(day) + sinceMidnight;
}

TEST(writerString, escapesAsTheSnapshotJsonRequires) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the text after an embedded NUL, where a plain literal would end. Some
  // literals are split because a hex escape takes in each hex digit that follows: \xa8b would be
  // read as one escape. Among the invalid inputs, \xed\xa0\x80 would decode to the surrogate
  // U+D800 and \xf4\x90\x80\x80 to 0x110000, past the last code point, so none of their bytes
  // starts a valid sequence and they give three and four replacements.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"a\0b"sv, R"("a\u0000b")"},
      {"\x01\x1b\x1f", R"("\u0001\u001b\u001f")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // A valid replacement character stays as it is.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Invalid UTF-8: one replacement per byte that starts no valid sequence.
      {"\x80", R"("\ufffd")"},
      {"a\xbf"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82"
       "a",
       R"("\ufffd\ufffda")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff\xfe", R"("\ufffd\ufffd")"},
      {"ok\xc3", R"("ok\ufffd")"},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(encodeString(text), json) << text::quote(text);
}

// An encoder that scans several bytes at a time can treat a byte differently by its offset and its
// distance from the end. Lengths up to 40 cover blocks of 8, 16 and 32 bytes with a remainder.
// That makes 820 pairs of length and position, each tried with ten special bytes.
TEST(writerString, findsEverySpecialByteWhereverItIs) {
  const std::pair<char, std::string_view> specials[] = {
      {'"', R"(\")"},        {'\\', R"(\\)"},       {'<', R"(\u003c)"},    {'>', R"(\u003e)"},
      {'&', R"(\u0026)"},    {'\x01', R"(\u0001)"}, {'\x1f', R"(\u001f)"}, {'\n', R"(\n)"},
      {'\x80', R"(\ufffd)"}, {'\xff', R"(\ufffd)"},
  };
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (const auto& [special, escaped] : specials) {
        std::string text(length, 'a');
        text[at] = special;
        const std::string expected = '"' + std::string(at, 'a') + std::string(escaped) +
                                     std::string(length - at - 1, 'a') + '"';
        // An assertion rather than an expectation, so that a broken escape stops at its first case
        // instead of reporting thousands.
        ASSERT_EQ(encodeString(text), expected) << length << " " << at;
      }
    }
  }
}

TEST(writerString, alwaysGivesValidJsonThatKeepsValidText) {
  // The seed is fixed and the standard defines this generator's sequence, so a failing input comes
  // back on each run.
  std::mt19937 rng(42);
  // The modulus 18 in the loop below is the length of this array, so the two must change together.
  const unsigned char interesting[] = {0x00, 0x1f, '"',  '\\', '<',  'a',  0x7f, 0x80, 0xbf,
                                       0xc0, 0xc2, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xff};
  for (int i = 0; i < 3000; ++i) {
    std::string bytes;
    for (int n = rng() % 12; n > 0; --n) bytes += static_cast<char>(interesting[rng() % 18]);
    // The last two arguments mean no callback and no exceptions: a syntax error comes back as a
    // discarded value. Only validity is checked here, because invalid bytes are replaced and the
    // text need not survive.
    const auto parsed = nlohmann::json::parse(encodeString(bytes), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text::quote(bytes);
  }
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int n = rng() % 8; n > 0; --n) {
      char32_t r = rng() % 0x110000;
      // Surrogates have no valid UTF-8 form, so they are mapped to U+2028 or U+2029 by their
      // lowest bit: 0xd801 becomes 0x2029. Both of those are characters the writer must escape.
      if (r >= 0xd800 && r <= 0xdfff) r = 0x2028 + (r & 1);
      text::appendRune(text, r);
    }
    const auto parsed = nlohmann::json::parse(encodeString(text), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text::quote(text);
    EXPECT_EQ(parsed.get<std::string>(), text) << text::quote(text);
  }
}

TEST(writerNumber, writesTheShortestFormThatReadsBack) {
  // The pairs around the limits fix where the notation changes: 1e-6 is still written in plain
  // digits and 1e-7 with an exponent, 999999999999999900000 in plain digits and 1e21 with an
  // exponent. The sum 0.1 + 0.2 needs 17 digits to read back as the same double, while 0.2 needs
  // one.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {-1.0, "-1"},
      {0.2, "0.2"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345.5, "12345.5"},
      {1e-6, "0.000001"},
      {-1.5e-6, "-0.0000015"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.23e-10, "1.23e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {60.125, "60.125"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(encodeNumber(value), text);
}

TEST(writerNumber, refusesWhatJsonCannotExpress) {
  const std::pair<double, const char*> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [value, message] : cases) {
    std::string out;
    Writer w(out);
    // The second bad value has its own message, so after NaN or +Inf a writer that kept the latest
    // error instead of the first would report -Inf and fail the check below.
    w.beginArray().number(1).number(value).number(-std::numeric_limits<double>::infinity());
    w.endArray();
    ASSERT_FALSE(w.ok());
    // The first failure is the one reported.
    EXPECT_EQ(w.status().error().message, message);
    EXPECT_EQ(out.find("nan"), std::string::npos);
    EXPECT_EQ(out.find("inf"), std::string::npos);
  }
}

TEST(writerInstant, writesRfc3339WithTrimmedFraction) {
  using std::chrono::February;
  using std::chrono::March;
  const auto day = std::chrono::sys_days{std::chrono::year{2024} / March / 5};
  const auto at = 7h + 8min + 9s;
  // The offset shifts the clock time as well as the suffix: 07:08:09.5 at +2 h reads
  // 09:08:09.5+02:00. The last case lies half a second before the epoch and must round down to
  // 23:59:59 with a fraction of .5, not towards zero.
  const std::tuple<system_clock::time_point, std::chrono::seconds, const char*> cases[] = {
      {utc(day, at), 0s, R"("2024-03-05T07:08:09Z")"},
      {utc(day, at + 123ms), 0s, R"("2024-03-05T07:08:09.123Z")"},
      {utc(day, at + 120ms), 0s, R"("2024-03-05T07:08:09.12Z")"},
      {utc(day, at + 123456789ns), 0s, R"("2024-03-05T07:08:09.123456789Z")"},
      {utc(day, at + 1ns), 0s, R"("2024-03-05T07:08:09.000000001Z")"},
      {utc(day, at + 500ms), 2h, R"("2024-03-05T09:08:09.5+02:00")"},
      // Going back across a leap day.
      {utc(std::chrono::year{2024} / March / 1, 2h), -(5h + 30min),
       R"("2024-02-29T20:30:00-05:30")"},
      {utc(std::chrono::year{2023} / February / 28, 23h + 30min), 1h,
       R"("2023-03-01T00:30:00+01:00")"},
      {system_clock::time_point{}, 0s, R"("1970-01-01T00:00:00Z")"},
      {system_clock::time_point{} - 500ms, 0s, R"("1969-12-31T23:59:59.5Z")"},
  };
  for (const auto& [t, offset, text] : cases) EXPECT_EQ(encodeInstant(t, offset), text);
}

TEST(writer, separatesMembersAndElements) {
  // The text already in the string must survive, and must not count as an element that calls for a
  // comma.
  std::string out = "data: ";
  Writer w(out);
  w.beginObject();
  w.key("a").beginArray().integer(1).boolean(true).null().beginObject().key("b").string("c");
  // The smallest 64-bit value is written as a subtraction because 9223372036854775808 on its own
  // does not fit a signed 64-bit type.
  w.endObject().beginArray().endArray().integer(-9223372036854775807 - 1).endArray();
  w.key("d").beginObject().endObject();
  w.key("e").raw(R"({"x":[1,2]})");
  w.key("f\"<").boolean(false);
  const std::string name = "g>";
  const char* cname = "h";
  // Keys come as a std::string, a string_view and a C string, and each must be escaped alike. The
  // writer does not look for duplicates, so "g>" appears twice.
  w.key(name).integer(1).key(std::string_view(name)).integer(2).key(cname).integer(3);
  w.endObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, R"(data: {"a":[1,true,null,{"b":"c"},[],-9223372036854775808],"d":{},)"
                 R"("e":{"x":[1,2]},"f\"\u003c":false,"g\u003e":1,"g\u003e":2,"h":3})");
}

TEST(writeMap, ordersMembersByKeyBytes) {
  // Bytes must compare as unsigned: é starts with 0xc3 in UTF-8 and belongs last, but as a signed
  // char it would sort before B. A key also comes before the longer one it begins, as a before ab.
  const char* expected = R"({"B":1,"a":2,"ab":3,"b":4,"é":5})";
  const auto encode = [](const auto& entries) {
    std::string out;
    Writer w(out);
    // The callback writes just the value; writeMap has already written the key.
    writeMap(w, entries, [](Writer& ww, int v) { ww.integer(v); });
    return out;
  };
  EXPECT_EQ(encode(std::unordered_map<std::string, int>{
                {"b", 4}, {"é", 5}, {"a", 2}, {"ab", 3}, {"B", 1}}),
            expected);
  EXPECT_EQ(encode(std::vector<std::pair<std::string, int>>{
                {"é", 5}, {"b", 4}, {"ab", 3}, {"a", 2}, {"B", 1}}),
            expected);
  EXPECT_EQ(encode(std::map<std::string, int>{}), "{}");
}

}  // namespace
}  // namespace skerry::json
