#include "text/edit_distance.hpp"

#include <algorithm>
#include <vector>

#include "text/ascii.hpp"

namespace skerry::text {

size_t editDistanceNoCase(std::string_view a, std::string_view b) {
  const auto same = [&](size_t i, size_t j) { return asciiLower(a[i]) == asciiLower(b[j]); };
  // Three rows of the table: for a's prefixes of length i - 2, i - 1 and i.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    std::swap(before, previous);
    std::swap(previous, row);
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min(
          {previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (same(i - 1, j - 1) ? 0 : 1)});
      if (i > 1 && j > 1 && same(i - 1, j - 2) && same(i - 2, j - 1)) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
  }
  return row[b.size()];
}

}  // namespace skerry::text
