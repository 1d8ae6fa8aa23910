#include "text/first_chars.hpp"

#include <gtest/gtest.h>

#include <string>

namespace skerry::text {
namespace {

TEST(firstChars, cutsOnlyBetweenWholeCharacters) {
  const struct {
    std::string text;
    std::size_t count;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"abc", 0, ""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},  // é, two bytes each
      {"a\xe2\x80\xa6"
       "b",
       2, "a\xe2\x80\xa6"},                                         // …, three bytes
      {"\xf0\x9f\x90\x98\xf0\x9f\x90\x98", 1, "\xf0\x9f\x90\x98"},  // four bytes
      {"\xff\xfe"
       "ab",
       3,
       "\xff\xfe"
       "a"},  // bytes that are no UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstChars(c.text, c.count), c.want) << c.text << " " << c.count;
  }
}

TEST(firstBytes, cutsOnlyBetweenWholeSequences) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"abcd", 3, "abc"},
      {"a\xc3\xa9", 2, "a"},  // é would end past the limit
      {"a\xc3\xa9", 3, "a\xc3\xa9"},
      {"\xff\xfe"
       "ab",
       3,
       "\xff\xfe"
       "a"},  // bytes that are no UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstBytes(c.text, c.limit), c.want) << c.text << " " << c.limit;
  }
}

}  // namespace
}  // namespace skerry::text
