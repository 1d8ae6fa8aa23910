#include "web/metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace skerry::web {
namespace {

// Whole numbers take a shortcut past the general shortest form; both must
// write the same digits, so the cases straddle where the shortcut ends.
TEST(appendValue, writesTheShortestDecimalForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1024.0, "1024"},
      {-17.0, "-17"},
      {999999999999999.0, "999999999999999"},
      {-999999999999999.0, "-999999999999999"},
      {1e15, "1000000000000000"},
      {1e16, "1e+16"},
      {9007199254740993.0, "9007199254740992"},
      {0.5, "0.5"},
      {-1234.25, "-1234.25"},
      {1e-5, "1e-05"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string out = "x ";
    appendValue(out, c.value);
    EXPECT_EQ(out, std::string("x ") + c.text) << c.text;
  }
}

}  // namespace
}  // namespace skerry::web
