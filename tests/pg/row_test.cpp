#include "pg/row.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "text/quote.hpp"

namespace skerry::pg {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

// One text as the server sends it: the value it must read as, or, when `error` is set, a part of
// the reason it is refused for.
template <class T>
struct Case {
  std::string_view text;
  T value{};
  std::string_view error;
};

// gtest prints a time point as raw bytes; nanoseconds since the epoch say more.
std::int64_t printable(Timestamp t) {
  return t.time_since_epoch().count();
}
template <class T>
const T& printable(const T& v) {
  return v;
}

template <class T, size_t N>
void expectReads(const Case<T> (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(text::quote(c.text));
    T out{};
    const auto st = readValue(c.text, out);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message;
      if (st) {
        EXPECT_EQ(printable(out), printable(c.value));
      }
    } else {
      EXPECT_FALSE(st) << "read as " << printable(out);
      if (st) continue;
      EXPECT_THAT(st.error().message, HasSubstr(c.error));
      // The log line must show which text was refused.
      EXPECT_THAT(st.error().message, HasSubstr(text::quote(c.text)));
    }
  }
}

constexpr std::string_view cannotParse = "cannot parse";
constexpr std::string_view outOfRange = "out of range for";

TEST(ReadValue, integers) {
  const Case<std::int64_t> int64s[] = {
      {"0", 0, {}},
      {"-42", -42, {}},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), {}},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), {}},
      {"9223372036854775808", 0, "out of range for int64"},
      {"-9223372036854775809", 0, "out of range for int64"},
      {"99999999999999999999999", 0, "out of range for int64"},
      {"", 0, "cannot parse \"\" as int64"},
      {" 1", 0, cannotParse},
      {"1 ", 0, cannotParse},
      {"+1", 0, cannotParse},
      {"12abc", 0, cannotParse},
      {"1.0", 0, cannotParse},
      {"-", 0, cannotParse},
  };
  expectReads(int64s);

  const Case<std::int32_t> int32s[] = {
      {"2147483647", std::numeric_limits<std::int32_t>::max(), {}},
      {"-2147483648", std::numeric_limits<std::int32_t>::min(), {}},
      {"2147483648", 0, "out of range for int32"},
      {"-2147483649", 0, "out of range for int32"},
      {"", 0, cannotParse},
      {"0x10", 0, cannotParse},
  };
  expectReads(int32s);
}

TEST(ReadValue, booleans) {
  const Case<bool> cases[] = {
      {"t", true, {}},
      {"f", false, {}},
      {"true", false, "cannot parse \"true\" as bool"},
      {"T", false, cannotParse},
      {"", false, cannotParse},
  };
  expectReads(cases);
}

// PostgreSQL prints float8 NaN and infinities as words; they must not reach the snapshot, where
// JSON has no form for them and a rate or a conversion to an integer would carry them on.
TEST(ReadValue, doubles) {
  const Case<double> cases[] = {
      {"0", 0.0, {}},
      {"1234.5", 1234.5, {}},
      {"-0.25", -0.25, {}},
      {"1e3", 1000.0, {}},
      {"1.5E-3", 0.0015, {}},
      {"1.7976931348623157e+308", std::numeric_limits<double>::max(), {}},
      {"5e-324", std::numeric_limits<double>::denorm_min(), {}},
      {"NaN", 0.0, "\"NaN\" is not a finite number"},
      {"Infinity", 0.0, "\"Infinity\" is not a finite number"},
      {"-Infinity", 0.0, "is not a finite number"},
      {"nan", 0.0, "is not a finite number"},
      {"inf", 0.0, "is not a finite number"},
      {"1e400", 0.0, "out of range for float64"},
      {"-1e400", 0.0, outOfRange},
      {"", 0.0, "cannot parse \"\" as float64"},
      {" 1", 0.0, cannotParse},
      {"1,5", 0.0, cannotParse},
  };
  expectReads(cases);
}

// Summed in microseconds: a day near the ends of the range has no nanosecond count of its own.
Timestamp utc(year_month_day date, microseconds time = {}) {
  return Timestamp(sys_days(date).time_since_epoch() + time);
}

TEST(ReadValue, timestamps) {
  const Case<Timestamp> cases[] = {
      {"2024-03-05 07:08:09", utc(2024y / 3 / 5, 7h + 8min + 9s), {}},
      {"2024-03-05 07:08:09.123456", utc(2024y / 3 / 5, 7h + 8min + 9s + 123456us), {}},
      {"2024-03-05 07:08:09.5", utc(2024y / 3 / 5, 7h + 8min + 9s + 500ms), {}},
      // Digits past the microsecond are dropped, as the server never sends them.
      {"2024-03-05 07:08:09.1234567", utc(2024y / 3 / 5, 7h + 8min + 9s + 123456us), {}},
      {"2024-03-05 07:08:09+00", utc(2024y / 3 / 5, 7h + 8min + 9s), {}},
      {"2024-03-05 07:08:09.25+05:30", utc(2024y / 3 / 5, 1h + 38min + 9s + 250ms), {}},
      {"2024-03-05 07:08:09-08", utc(2024y / 3 / 5, 15h + 8min + 9s), {}},
      {"2024-03-05 07:08:09+05:30:15", utc(2024y / 3 / 5, 1h + 37min + 54s), {}},
      {"2024-03-05 23:30:00-08", utc(2024y / 3 / 6, 7h + 30min), {}},
      {"2024-01-01 01:00:00+02", utc(2023y / 12 / 31, 23h), {}},
      {"1970-01-01 00:00:00+00", Timestamp{}, {}},
      {"1969-12-31 23:59:59.999999", Timestamp{} - 1us, {}},
      {"2024-02-29 12:00:00", utc(2024y / 2 / 29, 12h), {}},
      {"2016-12-31 23:59:60+00", utc(2017y / 1 / 1), {}},
      {"2024-03-05 24:00:00", utc(2024y / 3 / 6), {}},
      {"2023-02-29 12:00:00", {}, cannotParse},
      {"2023-02-30 00:00:00", {}, cannotParse},
      {"2024-04-31 00:00:00", {}, cannotParse},
      {"2024-13-01 00:00:00", {}, cannotParse},
      {"2024-00-10 00:00:00", {}, cannotParse},
      {"2024-03-05 25:00:00", {}, cannotParse},
      {"2024-03-05 07:60:00", {}, cannotParse},
      {"2024-03-05 07:08:61", {}, cannotParse},
      {"2024-03-05T07:08:09", {}, cannotParse},
      {"2024-03-05 07:08:09.", {}, cannotParse},
      {"2024-03-05 07:08:09+5", {}, cannotParse},
      {"2024-03-05 07:08:09+05:3", {}, cannotParse},
      {"2024-03-05 07:08:09 BC", {}, cannotParse},
      {"2024-03-05", {}, cannotParse},
      {"", {}, "cannot parse \"\" as timestamp"},
      // PostgreSQL's special values and years past 9999 are beyond any reading.
      {"infinity", {}, cannotParse},
      {"-infinity", {}, cannotParse},
      {"294276-12-31 23:59:59+00", {}, cannotParse},
      {"12024-03-05 07:08:09", {}, cannotParse},
      // A time point holds nanoseconds since 1970 in 64 bits: from 1677-09-21 00:12:43.145224192
      // to 2262-04-11 23:47:16.854775807 UTC, and not a microsecond further.
      {"1677-09-21 00:12:43.145225+00", utc(1677y / 9 / 21, 12min + 43s + 145225us), {}},
      {"1677-09-21 00:12:43.145224+00", {}, "out of range for timestamp"},
      {"1677-09-21 00:12:43", {}, "out of range for timestamp"},
      {"2262-04-11 23:47:16.854775+00", utc(2262y / 4 / 11, 23h + 47min + 16s + 854775us), {}},
      {"2262-04-11 23:47:16.854776+00", {}, "out of range for timestamp"},
      {"2262-04-11 23:47:17", {}, "out of range for timestamp"},
      {"2262-04-12 01:47:16+02", utc(2262y / 4 / 11, 23h + 47min + 16s), {}},
      {"2262-04-11 23:47:16-01", {}, "out of range for timestamp"},
      {"1677-01-01 00:00:00", {}, "out of range for timestamp"},
      {"2262-12-31 23:59:59", {}, "out of range for timestamp"},
      {"0001-01-01 00:00:00", {}, "\"0001-01-01 00:00:00\" out of range for timestamp"},
      {"9999-12-31 23:59:59+00", {}, "out of range for timestamp"},
      {"0000-01-01 00:00:00+15:59:59", {}, "out of range for timestamp"},
      {"9999-12-31 24:00:00.999999-15:59:59", {}, "out of range for timestamp"},
  };
  expectReads(cases);
}

}  // namespace
}  // namespace skerry::pg
