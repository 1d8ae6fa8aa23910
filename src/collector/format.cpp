/*
 * Turns times, durations, shares, byte counts and transaction ID distances into the texts and
 * numbers that are shown. A duration's text and its number of seconds both come from
 * durationParts, which rounds before it splits, so the two agree. The functions keep no state, and
 * input without a sensible value gives an empty result, "?" or -1 instead of an error.
 */
#include "collector/format.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace skerry::collector {

namespace {

using namespace std::chrono_literals;

// Drops a trailing ".0": 10.0 becomes 10, 10.5 stays.
std::string trimPointZero(std::string text) {
  if (text.size() >= 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

std::string oneDecimal(double x) {
  return trimPointZero(fmt::format("{:.1f}", x));
}

// Rounds to a multiple of m, halves away from zero, saturating at the ends
// of the range.
std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  using limits = std::numeric_limits<std::chrono::nanoseconds::rep>;
  // The remainder takes the sign of d, so the negative branch flips it and both branches compare a
  // non-negative r. With m = 100 ms, 149 ms gives r = 49 and goes down to 100 ms, 150 ms goes up
  // to 200 ms, and -150 ms goes to -200 ms.
  auto r = d % m;
  if (d < 0ns) {
    r = -r;
    if (r + r < m) return d + r;
    if (d.count() < limits::min() + (m - r).count()) return std::chrono::nanoseconds{limits::min()};
    return d - (m - r);
  }
  if (r + r < m) return d - r;
  // Tests against the limit less the step, because computing d + (m - r) first could itself
  // overflow.
  if (d.count() > limits::max() - (m - r).count()) return std::chrono::nanoseconds{limits::max()};
  return d + (m - r);
}

struct ByteUnit {
  double size;
  const char* suffix;
};

// Must stay in ascending order: fmtBytesFloat takes the first unit whose successor is larger than
// the value.
constexpr ByteUnit byteUnits[] = {
    {1024.0, " KiB"},
    {1048576.0, " MiB"},
    {1073741824.0, " GiB"},
    {1099511627776.0, " TiB"},
};

// A duration rounded to 100 ms, split into the units that fmtDuration shows.
struct DurationParts {
  // Set when the rounded duration is nothing, as for 49 ms; the other fields then keep their
  // zeros.
  bool zero = false;
  int64_t days = 0;
  int64_t hours = 0;
  int64_t minutes = 0;
  double seconds = 0;
  // The seconds as their text of one decimal reads.
  double shownSeconds = 0;
};

DurationParts durationParts(std::chrono::nanoseconds d) {
  // Rounding before the split lets a carry reach the larger units: 59.96 s becomes 60 s and reads
  // "1m 0s", not "60s".
  d = roundTo(d, 100ms);
  if (d == 0ns) return {.zero = true};
  DurationParts p;
  p.days = std::chrono::duration_cast<std::chrono::hours>(d).count() / 24;
  d -= std::chrono::hours{p.days * 24};
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(d);
  d -= hours;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d);
  d -= minutes;
  p.hours = hours.count();
  p.minutes = minutes.count();
  p.seconds = std::chrono::duration<double>(d).count();
  // Only a saturated duration is not a whole number of tenths here.
  p.shownSeconds = static_cast<double>((d.count() + 50'000'000) / 100'000'000) / 10;
  return p;
}

// Microsecond counts beyond the nanosecond range are centuries; saturate.
std::chrono::microseconds saturatedUsec(int64_t usec) {
  constexpr int64_t maxUsec = std::numeric_limits<int64_t>::max() / 1000;
  // Only the upper end is clamped, since both callers turn negative counts away first.
  return std::chrono::microseconds{std::min(usec, maxUsec)};
}

}  // namespace

std::string time2str(std::optional<std::chrono::system_clock::time_point> t) {
  using namespace std::chrono;
  if (!t) return {};
  // floor goes to the earlier second even before 1970, where a cast would go to the later one;
  // unixSeconds does the same, so both name the same second.
  const auto secs = floor<seconds>(*t);
  const auto day = floor<days>(secs);
  const year_month_day date(day);
  const hh_mm_ss clock(secs - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::optional<double> unixSeconds(std::optional<std::chrono::system_clock::time_point> t) {
  if (!t) return std::nullopt;
  return static_cast<double>(
      std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count());
}

std::string usecToDuration(std::optional<int64_t> usec) {
  if (!usec || *usec < 0) return {};
  if (*usec == 0) return "0";
  return fmtDuration(saturatedUsec(*usec));
}

std::optional<double> usecToSeconds(std::optional<int64_t> usec) {
  if (!usec || *usec < 0) return std::nullopt;
  return durationSeconds(saturatedUsec(*usec));
}

// Once a unit is shown, the smaller ones follow even when zero: 3605 s reads "1h 0m 5s", while 5 s
// reads just "5s".
std::string fmtDuration(std::chrono::nanoseconds d) {
  const DurationParts p = durationParts(d);
  if (p.zero) return "0";
  std::string out;
  const bool showHours = p.hours > 0 || p.days > 0;
  if (p.days > 0) fmt::format_to(std::back_inserter(out), "{}d ", p.days);
  if (showHours) fmt::format_to(std::back_inserter(out), "{}h ", p.hours);
  if (p.minutes > 0 || showHours) fmt::format_to(std::back_inserter(out), "{}m ", p.minutes);
  out += oneDecimal(p.seconds);
  out += 's';
  return out;
}

double durationSeconds(std::chrono::nanoseconds d) {
  const DurationParts p = durationParts(d);
  if (p.zero) return 0;
  // Uses shownSeconds, the seconds cut to whole tenths, so "1m 1.1s" gives 60 + 1.1.
  return static_cast<double>(p.days * 86400 + p.hours * 3600 + p.minutes * 60) + p.shownSeconds;
}

std::string fmtPct(int64_t part, int64_t whole) {
  // Comes before the range check, so 0 of 0 is "0" and not "?".
  if (part == 0) return "0";
  if (part < 0 || whole <= 0 || part > whole) return "?";
  if (part == whole) return "100";
  // Rounds to whole tenths of a percent: 1 of 3 gives 333 and reads "33.3". A tiny share such as 1
  // of 10000 rounds to "0", and one just short of the whole can read "100".
  const double tenths = std::round(static_cast<double>(part) * 1000 / static_cast<double>(whole));
  return oneDecimal(tenths / 10);
}

std::string fmtBytesFloat(double x) {
  if (x == 0) return "0";
  if (x < 1024) {
    // Clamped so that the conversion stays defined for huge negative values.
    const double low = static_cast<double>(std::numeric_limits<int64_t>::min());
    // The cast drops a fraction, so 1023.9 reads "1023 bytes".
    return fmt::format("{} bytes", static_cast<int64_t>(std::max(x, low)));
  }
  for (size_t i = 0; i + 1 < std::size(byteUnits); ++i) {
    // The unit is chosen before rounding: 1536 reads "1.5 KiB", and 1048575, one byte short of a
    // MiB, reads "1024 KiB".
    if (x < byteUnits[i + 1].size) return oneDecimal(x / byteUnits[i].size) + byteUnits[i].suffix;
  }
  const auto& largest = byteUnits[std::size(byteUnits) - 1];
  return oneDecimal(x / largest.size) + largest.suffix;
}

std::string fmtBytes(int64_t n) {
  return fmtBytesFloat(static_cast<double>(n));
}

// IDs 0 to 2 are reserved in PostgreSQL and skipped when the counter wraps, so a full circle is
// 4294967293 IDs. From 4294967290 to 10 the plain difference is -4294967280, and adding the circle
// gives 13.
int64_t xidRange(int64_t oldest, int64_t next) {
  constexpr int64_t firstNormal = 3;
  constexpr int64_t last = 4294967295;
  const auto normal = [](int64_t xid) { return xid >= firstNormal && xid <= last; };
  if (!normal(oldest) || !normal(next) || oldest == next) return -1;
  if (next > oldest) return next - oldest;
  return next - oldest + (last - firstNormal + 1);
}

}  // namespace skerry::collector
