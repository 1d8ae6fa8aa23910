#include "web/static/base_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <tuple>

namespace skerry::web {
namespace {

TEST(basePath, placesTheRoutes) {
  EXPECT_EQ(staticRoutePattern("", "/"), "GET /{$}");
  EXPECT_EQ(staticRoutePattern("", "/assets/a.js"), "GET /assets/a.js");
  EXPECT_EQ(staticRoutePattern("/x", "/"), "GET /x");
  EXPECT_EQ(staticRoutePattern("/x", "/assets/a.js"), "GET /x/assets/a.js");

  const std::tuple<std::string_view, std::string_view, std::optional<std::string_view>> cases[] = {
      {"", "/", "/"},
      {"", "/assets/a.js", "/assets/a.js"},
      {"/x", "/x", "/"},
      {"/x", "/x/assets/a.js", "/assets/a.js"},
      {"/x", "/x/", "/"},
      {"/x", "/xy", std::nullopt},
      {"/x", "/assets/a.js", std::nullopt},
  };
  for (const auto& [base, path, handled] : cases)
    EXPECT_EQ(stripBasePath(base, path), handled) << base << " " << path;
}

}  // namespace
}  // namespace skerry::web
