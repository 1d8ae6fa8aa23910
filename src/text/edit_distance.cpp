#include "text/edit_distance.hpp"

#include <algorithm>
#include <vector>

#include "text/ascii.hpp"

namespace skerry::text {

namespace {

using Row = std::vector<size_t>;

// Row i of the table from the two above it; swapping neighbours costs one edit.
void fillRow(std::string_view a, std::string_view b, size_t i, const Row& before,
             const Row& previous, Row& row) {
  const auto same = [&](size_t x, size_t y) { return asciiLower(a[x]) == asciiLower(b[y]); };
  row[0] = i;
  for (size_t j = 1; j <= b.size(); ++j) {
    row[j] =
        std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (same(i - 1, j - 1) ? 0 : 1)});
    if (i > 1 && j > 1 && same(i - 1, j - 2) && same(i - 2, j - 1)) {
      row[j] = std::min(row[j], before[j - 2] + 1);
    }
  }
}

}  // namespace

size_t editDistanceNoCase(std::string_view a, std::string_view b) {
  // Three rows of the table: for a's prefixes of length i - 2, i - 1 and i.
  Row before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    std::swap(before, previous);
    std::swap(previous, row);
    fillRow(a, b, i, before, previous, row);
  }
  return row[b.size()];
}

}  // namespace skerry::text
