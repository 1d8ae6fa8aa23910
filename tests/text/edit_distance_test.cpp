/*
 * Checks an edit distance that ignores ASCII case, in both directions for each pair.
 */
#include "text/edit_distance.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <tuple>

namespace skerry::text {
namespace {

TEST(editDistanceNoCase, countsEditsIgnoringCase) {
  // Swapping two neighbours costs one edit, as in "Tgas", but "abc" to "ca" costs 3, since a
  // swapped pair is not edited again.
  const std::tuple<std::string_view, std::string_view, size_t> cases[] = {
      {"", "", 0},
      {"", "Tags", 4},
      {"Tags", "", 4},
      {"tags", "TAGS", 0},
      {"Refesh", "Refresh", 1},
      {"Servers", "Server", 1},
      {"conn_str", "ConnStr", 1},
      {"Tgas", "Tags", 1},
      {"sTAg", "tags", 2},
      {"ab", "ba", 1},
      {"abc", "ca", 3},
      {"kitten", "sitting", 3},
      {"Refresh", "QueryTimeout", 10},
      {"\xc3\xa9", "\xc3\x89", 1},
  };
  for (const auto& [a, b, distance] : cases) {
    EXPECT_EQ(editDistanceNoCase(a, b), distance) << a << " " << b;
    EXPECT_EQ(editDistanceNoCase(b, a), distance) << b << " " << a;
  }
}

}  // namespace
}  // namespace skerry::text
