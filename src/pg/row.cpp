/*
 * Converts column values from their text form into typed C++ values, with one readValue overload
 * for each destination type. Row::scan reaches these overloads through readColumn, which deals
 * with NULL first, so they see only real text. The numeric and timestamp readers parse into
 * locals, demand that the whole text is used up, and assign the destination last. A failed
 * conversion therefore leaves the destination as it was and reports the quoted text with the type
 * name.
 */
#include "pg/row.hpp"

#include <charconv>
#include <cmath>

#include "text/quote.hpp"

namespace skerry::pg {

namespace {

// from_chars takes a leading minus but no plus sign and no blanks. For int32, "2147483648" is
// reported as out of range, while "12a" stops at the "a" and is reported as unparseable.
template <class Int>
Status readInteger(std::string_view text, Int& out, std::string_view type) {
  Int value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    return fail(fmt::format("{} out of range for {}", text::quote(text), type));
  }
  if (ec != std::errc() || ptr != end || text.empty()) {
    return fail(fmt::format("cannot parse {} as {}", text::quote(text), type));
  }
  out = value;
  return {};
}

// Reads exactly `digits` decimal digits.
bool takeDigits(std::string_view& s, int digits, int& out) {
  // Text is consumed and out is written only after the last digit passes, so a failure changes
  // neither. Callers ask for 2 or 4 digits; more than 9 could overflow v.
  if (s.size() < static_cast<size_t>(digits)) return false;
  int v = 0;
  for (int i = 0; i < digits; ++i) {
    if (s[static_cast<size_t>(i)] < '0' || s[static_cast<size_t>(i)] > '9') return false;
    v = v * 10 + (s[static_cast<size_t>(i)] - '0');
  }
  out = v;
  s.remove_prefix(static_cast<size_t>(digits));
  return true;
}

// On a mismatch nothing is consumed, so the call also serves as the test for an optional part.
bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// The whole microseconds that a Timestamp can hold: 1677-09-21 00:12:43.145225 to
// 2262-04-11 23:47:16.854775 UTC.
constexpr auto minTimestamp =
    std::chrono::ceil<std::chrono::microseconds>(Timestamp::duration::min());
// Both bounds round inwards, so converting a value between them back to nanoseconds cannot
// overflow: 9223372036854775807 ns becomes 9223372036854775 us.
constexpr auto maxTimestamp =
    std::chrono::floor<std::chrono::microseconds>(Timestamp::duration::max());

}  // namespace

Status readValue(std::string_view text, std::string& out) {
  out.assign(text);
  return {};
}

Status readValue(std::string_view text, int64_t& out) {
  return readInteger(text, out, "int64");
}
Status readValue(std::string_view text, int32_t& out) {
  return readInteger(text, out, "int32");
}

Status readValue(std::string_view text, double& out) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Requiring ptr == end sends "1e999x" on to the parse error below; only a complete number such
  // as "1e999" is called out of range.
  if (ec == std::errc::result_out_of_range && ptr == end) {
    return fail(fmt::format("{} out of range for float64", text::quote(text)));
  }
  if (ec != std::errc() || ptr != end || text.empty()) {
    return fail(fmt::format("cannot parse {} as float64", text::quote(text)));
  }
  // The server prints NaN and the infinities as words that from_chars takes; no rate, JSON
  // number or integer conversion downstream has a meaning for them.
  if (!std::isfinite(value)) {
    return fail(fmt::format("{} is not a finite number", text::quote(text)));
  }
  out = value;
  return {};
}

Status readValue(std::string_view text, bool& out) {
  // Only the one-letter output form is taken; "true" and "1" fail.
  if (text == "t") {
    out = true;
  } else if (text == "f") {
    out = false;
  } else {
    return fail(fmt::format("cannot parse {} as bool", text::quote(text)));
  }
  return {};
}

Status readValue(std::string_view text, Timestamp& out) {
  // YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM[:SS]]]: the ISO date style. Years
  // beyond 9999, BC dates and infinity are refused as unparseable: no
  // statistic that is read holds them.
  const auto bad = [&] {
    return fail(fmt::format("cannot parse {} as timestamp", text::quote(text)));
  };
  // This view shrinks as parts are taken, while text stays whole for the error messages.
  std::string_view s = text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!takeDigits(s, 4, year) || !takeChar(s, '-') || !takeDigits(s, 2, month) ||
      !takeChar(s, '-') || !takeDigits(s, 2, day) || !takeChar(s, ' ') || !takeDigits(s, 2, hour) ||
      !takeChar(s, ':') || !takeDigits(s, 2, minute) || !takeChar(s, ':') ||
      !takeDigits(s, 2, second)) {
    return bad();
  }
  int64_t micros = 0;
  // Digits past the sixth are dropped without rounding, and shorter fractions are padded: ".5"
  // gives 5, then 500000, and ".1234567" gives 123456.
  if (takeChar(s, '.')) {
    int digits = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (digits < 6) {
        micros = micros * 10 + (s[0] - '0');
        ++digits;
      }
      s.remove_prefix(1);
    }
    if (digits == 0) return bad();
    for (; digits < 6; ++digits) micros *= 10;
  }
  int offsetSeconds = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    const int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh = 0, om = 0, os = 0;
    if (!takeDigits(s, 2, oh)) return bad();
    // Once a colon is taken, two digits must follow it, so "+05:" fails while "+05" passes.
    if (takeChar(s, ':') && !takeDigits(s, 2, om)) return bad();
    if (takeChar(s, ':') && !takeDigits(s, 2, os)) return bad();
    // The sign covers the minutes and seconds too: "-03:30" is -12600. The offset is subtracted
    // below, so 12:00:00+02 becomes 10:00:00 UTC.
    offsetSeconds = sign * (oh * 3600 + om * 60 + os);
  }
  // Leftover text fails here. Hour 24 and second 60 pass and carry over in the sum: 2024-02-29
  // 24:00:00 becomes 2024-03-01 00:00:00.
  if (!s.empty() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 ||
      second > 60) {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Catches days that the month lacks, such as 2023-02-29, which pass the plain range check.
  if (!ymd.ok()) return bad();
  // Four-digit years keep the sum below 4 * 10^17 microseconds, far inside int64; only the
  // conversion to nanoseconds can overflow, so the range is checked before it.
  const std::chrono::microseconds utc = std::chrono::sys_days(ymd).time_since_epoch() +
                                        std::chrono::hours(hour) + std::chrono::minutes(minute) +
                                        std::chrono::seconds(second - offsetSeconds) +
                                        std::chrono::microseconds(micros);
  if (utc < minTimestamp || utc > maxTimestamp) {
    return fail(fmt::format("{} out of range for timestamp", text::quote(text)));
  }
  out = Timestamp(std::chrono::duration_cast<Timestamp::duration>(utc));
  return {};
}

}  // namespace skerry::pg
