/*
 * Gathers the process's CPU time, memory, start time and descriptor figures from /proc, sysconf
 * and getrlimit. readProcessStats reads /proc/self/stat once into a stack buffer and picks its
 * figures from there by field number; the boot time from /proc/stat turns the start tick into Unix
 * time. A source that cannot be read leaves absent only the figures that rest on it.
 */
#include "web/metrics/process_stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

namespace skerry::web {

namespace {

// Reads a small file into `buf`; the view is empty on failure.
template <size_t N>
std::string_view readSmall(const char* path, std::array<char, N>& buf) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t size = 0;
  // One read may return less than the file holds, so reading goes on to the end of the file, an
  // error or a full buffer. A longer file is cut at N bytes, and what came before an error is
  // kept.
  while (size < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + size, buf.size() - size);
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  ::close(fd);
  // The view points into the caller's buffer and must not outlive it.
  return {buf.data(), size};
}

// The field of /proc/self/stat with this number (1-based, as in proc(5)),
// counting from 3, the first after the command name, which may hold spaces.
std::optional<uint64_t> statField(std::string_view stat, int number) {
  // The last parenthesis, since the name may hold one too: in "12 (a) b) S 1" field 3 is "S" and
  // field 4 is "1".
  const size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  stat.remove_prefix(paren + 1);
  for (int field = 3;; ++field) {
    while (stat.starts_with(' ')) stat.remove_prefix(1);
    if (stat.empty()) return std::nullopt;
    const size_t end = std::min(stat.find(' '), stat.size());
    if (field == number) {
      uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(stat.data(), stat.data() + end, value);
      // The whole field must be an unsigned number; a letter or a minus sign gives nullopt.
      if (ec != std::errc() || ptr != stat.data() + end) return std::nullopt;
      return value;
    }
    stat.remove_prefix(end);
  }
}

std::optional<uint64_t> bootTime() {
  std::array<char, 16384> buf;
  std::string_view stat = readSmall("/proc/stat", buf);
  // The newline in the pattern ties the match to the start of a line; the 7 below is the pattern's
  // length.
  const size_t at = stat.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  stat.remove_prefix(at + 7);
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(stat.data(), stat.data() + stat.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<int64_t> countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory's own descriptor was open while counting.
  return count - 1;
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats s;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::array<char, 1024> buf;
  const std::string_view stat = readSmall("/proc/self/stat", buf);
  const auto utime = statField(stat, 14);
  const auto stime = statField(stat, 15);
  // Both times are in clock ticks: 250 + 50 at 100 ticks a second make 3 s.
  if (utime && stime && ticks > 0) s.cpuSeconds = static_cast<double>(*utime + *stime) / ticks;
  if (auto vsize = statField(stat, 23)) s.virtualBytes = static_cast<double>(*vsize);
  // Counted in pages, unlike the size above, which is in bytes already.
  if (auto rss = statField(stat, 24)) s.residentBytes = static_cast<double>(*rss) * pageSize;
  // The start time does not change; /proc/stat is long, so it is read once.
  static const std::optional<double> startTime = [&]() -> std::optional<double> {
    const auto started = statField(stat, 22);
    const auto boot = bootTime();
    if (!started || !boot || ticks <= 0) return std::nullopt;
    // The start is counted in ticks since boot: 4550 ticks at 100 a second put it 45.5 s after the
    // boot time.
    return static_cast<double>(*boot) + static_cast<double>(*started) / ticks;
  }();
  s.startTimeSeconds = startTime;
  s.openFds = countOpenFds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    s.maxFds = static_cast<int64_t>(limit.rlim_cur);
  }
  return s;
}

}  // namespace skerry::web
