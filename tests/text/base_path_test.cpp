/*
 * Checks how a base path is normalised: surrounding blanks and slashes go, one leading slash is
 * added, and inner double slashes stay, so "//a//" becomes "/a".
 */
#include "text/base_path.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace skerry::text {
namespace {

TEST(basePath, isNormalised) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},          {"/", ""},       {"  ", ""},         {"//", ""},
      {"/x", "/x"},      {"/x/", "/x"},   {" /x/ ", "/x"},    {"//a//", "/a"},
      {"/a/b/", "/a/b"}, {"a/b", "/a/b"}, {"/a//b", "/a//b"},
  };
  for (const auto& [text, base] : cases) EXPECT_EQ(BasePath(text).str(), base) << text;
}

}  // namespace
}  // namespace skerry::text
