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
  auto r = d % m;
  if (d < 0ns) {
    r = -r;
    if (r + r < m) return d + r;
    if (d.count() < limits::min() + (m - r).count()) return std::chrono::nanoseconds{limits::min()};
    return d - (m - r);
  }
  if (r + r < m) return d - r;
  if (d.count() > limits::max() - (m - r).count()) return std::chrono::nanoseconds{limits::max()};
  return d + (m - r);
}

struct ByteUnit {
  double size;
  const char* suffix;
};

constexpr ByteUnit byteUnits[] = {
    {1024.0, " KiB"},
    {1048576.0, " MiB"},
    {1073741824.0, " GiB"},
    {1099511627776.0, " TiB"},
};

}  // namespace

std::string time2str(std::optional<std::chrono::system_clock::time_point> t) {
  using namespace std::chrono;
  if (!t) return {};
  const auto secs = floor<seconds>(*t);
  const auto day = floor<days>(secs);
  const year_month_day date(day);
  const hh_mm_ss clock(secs - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::string usecToDuration(std::optional<int64_t> usec) {
  if (!usec || *usec < 0) return {};
  if (*usec == 0) return "0";
  // Microsecond counts beyond the nanosecond range are centuries; saturate.
  constexpr int64_t maxUsec = std::numeric_limits<int64_t>::max() / 1000;
  return fmtDuration(std::chrono::microseconds{std::min(*usec, maxUsec)});
}

std::string fmtDuration(std::chrono::nanoseconds d) {
  d = roundTo(d, 100ms);
  if (d == 0ns) return "0";
  const auto days = std::chrono::duration_cast<std::chrono::hours>(d).count() / 24;
  d -= std::chrono::hours{days * 24};
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(d);
  d -= hours;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d);
  d -= minutes;

  std::string out;
  const bool showHours = hours.count() > 0 || days > 0;
  if (days > 0) fmt::format_to(std::back_inserter(out), "{}d ", days);
  if (showHours) fmt::format_to(std::back_inserter(out), "{}h ", hours.count());
  if (minutes.count() > 0 || showHours) {
    fmt::format_to(std::back_inserter(out), "{}m ", minutes.count());
  }
  out += oneDecimal(std::chrono::duration<double>(d).count());
  out += 's';
  return out;
}

std::string fmtPct(int64_t part, int64_t whole) {
  if (part == 0) return "0";
  if (part < 0 || whole <= 0 || part > whole) return "?";
  if (part == whole) return "100";
  const double tenths = std::round(static_cast<double>(part) * 1000 / static_cast<double>(whole));
  return oneDecimal(tenths / 10);
}

std::string fmtBytesFloat(double x) {
  if (x == 0) return "0";
  if (x < 1024) {
    // Clamped so that the conversion stays defined for huge negative values.
    const double low = static_cast<double>(std::numeric_limits<int64_t>::min());
    return fmt::format("{} bytes", static_cast<int64_t>(std::max(x, low)));
  }
  for (size_t i = 0; i + 1 < std::size(byteUnits); ++i) {
    if (x < byteUnits[i + 1].size) return oneDecimal(x / byteUnits[i].size) + byteUnits[i].suffix;
  }
  const auto& largest = byteUnits[std::size(byteUnits) - 1];
  return oneDecimal(x / largest.size) + largest.suffix;
}

std::string fmtBytes(int64_t n) {
  return fmtBytesFloat(static_cast<double>(n));
}

int64_t xidRange(int64_t oldest, int64_t next) {
  constexpr int64_t firstNormal = 3;
  constexpr int64_t last = 4294967295;
  const auto normal = [](int64_t xid) { return xid >= firstNormal && xid <= last; };
  if (!normal(oldest) || !normal(next) || oldest == next) return -1;
  if (next > oldest) return next - oldest;
  return next - oldest + (last - firstNormal + 1);
}

}  // namespace skerry::collector
