/*
 * Checks that quote wraps text in double quotes, keeps printable UTF-8 and escapes the rest.
 */
#include "text/quote.hpp"

#include <gtest/gtest.h>

namespace skerry::text {
namespace {

TEST(quote, escapesLikeAGoQuotedString) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string_view("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"\xff", "\"\\xff\""},
      {"\xc3", "\"\\xc3\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quote(text), quoted);
}

}  // namespace
}  // namespace skerry::text
