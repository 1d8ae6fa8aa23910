/*
 * Reads the three date forms HTTP allows and writes the first of them. parseHttpDate gives each
 * reader a fresh DateScanner and DateFields, so a failed attempt leaves nothing behind for the
 * next. The readers run through all their steps unconditionally and look at the scanner's failure
 * flag once, at the end. toTime then checks the ranges, which the scanner does not.
 */
#include "web/http/http_date.hpp"

#include <span>

#include <fmt/format.h>

#include "text/ascii.hpp"

namespace skerry::web {

namespace {

using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::sys_seconds;
using std::chrono::system_clock;
using text::isAsciiDigit;

constexpr std::string_view monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts with Sunday because httpDate indexes it by weekday::c_encoding, where Sunday is 0.
constexpr std::string_view dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view longDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};

// Reads a date from left to right; any mismatch marks it failed.
struct DateScanner {
  std::string_view rest;
  // Once set it stays set, and every later step then consumes nothing.
  bool failed = false;

  void expect(std::string_view text) {
    if (!failed && rest.starts_with(text)) {
      rest.remove_prefix(text.size());
    } else {
      failed = true;
    }
  }
  // Takes at most maxDigits and leaves further digits in place: number(2, 2) on "123" gives 12,
  // and the "3" then fails the next expect. Callers ask for four digits at most, so the value
  // cannot overflow.
  int number(size_t minDigits, size_t maxDigits) {
    size_t n = 0;
    while (n < maxDigits && n < rest.size() && isAsciiDigit(rest[n])) ++n;
    if (failed || n < minDigits) {
      failed = true;
      return 0;
    }
    int value = 0;
    for (size_t i = 0; i < n; ++i) value = value * 10 + (rest[i] - '0');
    rest.remove_prefix(n);
    return value;
  }
  // The position of the name that the text starts with.
  int name(std::span<const std::string_view> names) {
    // The first match wins, so no name may come after another that is its prefix.
    for (size_t i = 0; !failed && i < names.size(); ++i) {
      if (rest.starts_with(names[i])) {
        rest.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    failed = true;
    return 0;
  }
};

struct DateFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

void readClock(DateScanner& s, DateFields& f) {
  f.hour = s.number(2, 2);
  s.expect(":");
  f.minute = s.number(2, 2);
  s.expect(":");
  f.second = s.number(2, 2);
}

// "Sun, 06 Nov 1994 08:49:37 GMT" and "Sunday, 06-Nov-94 08:49:37 GMT"
// differ only in the day names, the separator inside the date and the digits
// of the year.
bool readGmtForm(DateScanner& s, DateFields& f, std::span<const std::string_view> days,
                 std::string_view separator, size_t yearDigits) {
  s.name(days);
  s.expect(", ");
  f.day = s.number(2, 2);
  s.expect(separator);
  f.month = s.name(monthNames) + 1;
  s.expect(separator);
  f.year = s.number(yearDigits, yearDigits);
  // Two-digit years from 69 up belong to the 1900s and the rest to the 2000s: 94 becomes 1994, 68
  // becomes 2068.
  if (yearDigits == 2) f.year += f.year >= 69 ? 1900 : 2000;
  s.expect(" ");
  readClock(s, f);
  s.expect(" GMT");
  return !s.failed;
}

bool readImfFixdate(DateScanner& s, DateFields& f) {
  return readGmtForm(s, f, dayNames, " ", 4);
}

bool readRfc850(DateScanner& s, DateFields& f) {
  return readGmtForm(s, f, longDayNames, "-", 2);
}

// "Sun Nov  6 08:49:37 1994"
bool readAsctime(DateScanner& s, DateFields& f) {
  s.name(dayNames);
  s.expect(" ");
  f.month = s.name(monthNames) + 1;
  s.expect(" ");
  // A one-digit day is padded with a second space, as in "Nov  6"; the expect above took only the
  // first.
  if (s.rest.starts_with(' ')) s.rest.remove_prefix(1);
  f.day = s.number(1, 2);
  s.expect(" ");
  readClock(s, f);
  s.expect(" ");
  f.year = s.number(4, 4);
  return !s.failed;
}

std::optional<sys_seconds> toTime(const DateFields& f) {
  const std::chrono::year_month_day date{std::chrono::year{f.year},
                                         std::chrono::month{static_cast<unsigned>(f.month)},
                                         std::chrono::day{static_cast<unsigned>(f.day)}};
  // Rejects days such as 30 February before the conversion, as well as a leap second written as
  // 60. No check for negatives is needed, since the scanner reads digits only.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{f.hour} + std::chrono::minutes{f.minute} +
         seconds{f.second};
}

}  // namespace

std::optional<sys_seconds> parseHttpDate(std::string_view text) {
  for (const auto read : {readImfFixdate, readRfc850, readAsctime}) {
    DateScanner scanner{text};
    DateFields fields;
    // Text left over after a complete date counts as a mismatch. Once a form fits, its answer is
    // final, even when toTime finds a field out of range.
    if (read(scanner, fields) && scanner.rest.empty()) return toTime(fields);
  }
  return std::nullopt;
}

std::string httpDate(system_clock::time_point time) {
  // Rounding down, not toward zero, keeps the time of day from going negative for dates before
  // 1970.
  const sys_seconds s = floor<seconds>(time);
  const auto days = floor<std::chrono::days>(s);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{s - days};
  return fmt::format(
      "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", dayNames[std::chrono::weekday{days}.c_encoding()],
      static_cast<unsigned>(date.day()), monthNames[static_cast<unsigned>(date.month()) - 1],
      static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
      clock.seconds().count());
}

// Formats at most once per second and thread. The view points into the thread's own buffer, so it
// must be used or copied before the same thread calls again, and not be kept beyond the thread's
// life.
std::string_view httpDateNow() {
  thread_local sys_seconds cachedSecond{};
  thread_local std::string text;
  const sys_seconds now = floor<seconds>(system_clock::now());
  if (text.empty() || now != cachedSecond) {
    text = httpDate(now);
    cachedSecond = now;
  }
  return text;
}

bool unknownTime(system_clock::time_point t) {
  // The epoch, which a default-constructed time_point holds, stands for no known time.
  return t.time_since_epoch().count() == 0;
}

}  // namespace skerry::web
