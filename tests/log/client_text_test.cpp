/*
 * Checks how ClientText shortens long values for the log: at most 200 bytes are kept, a valid
 * UTF-8 sequence is not split, and a marker after them gives the full length. The marker does not
 * count towards the 200 bytes.
 */
#include "log/client_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "log/record.hpp"

namespace skerry::log {
namespace {

std::string marked(std::string kept, size_t from) {
  return kept + "...(cut from " + std::to_string(from) + " bytes)";
}

TEST(ClientText, longValuesAreCutBetweenSequencesAndMarked) {
  // One byte short of the limit, so a two-byte character after it takes bytes 200 and 201 and is
  // dropped whole: 199 bytes stay of 199 + 2 + 1 = 202.
  const std::string a199(199, 'a');
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"short", "db1", "db1"},
      {"empty", "", ""},
      {"at the limit", std::string(200, 'a'), std::string(200, 'a')},
      {"at the limit, multibyte", std::string(198, 'a') + "\xc3\xa9",
       std::string(198, 'a') + "\xc3\xa9"},
      {"one over", std::string(201, 'a'), marked(std::string(200, 'a'), 201)},
      {"a flood's name", std::string(7000, 'n'), marked(std::string(200, 'n'), 7000)},
      {"two bytes across the limit", a199 + "\xc3\xa9" + "b", marked(a199, 202)},
      {"three bytes across", std::string(198, 'a') + "\xe2\x82\xac" + "b",
       marked(std::string(198, 'a'), 202)},
      {"four bytes across", std::string(197, 'a') + "\xf0\x9f\x98\x80" + "b",
       marked(std::string(197, 'a'), 202)},
      // Bytes that are no sequence count one by one.
      {"invalid bytes", a199 + "\xff\xfe", marked(a199 + "\xff", 201)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A view and an owned string are separate ways in and must give the same text.
    EXPECT_EQ(ClientText(std::string_view(c.in)).text(), c.want);
    EXPECT_EQ(ClientText(std::string(c.in)).text(), c.want);
  }
}

TEST(ClientText, aCutValueIsQuotedAsAValue) {
  std::string out;
  quoteValue(out, ClientText(std::string(300, 'x')));
  EXPECT_EQ(out, "\"" + marked(std::string(200, 'x'), 300) + "\"");
  out.clear();
  quoteValue(out, ClientText(std::string_view("a b")));
  EXPECT_EQ(out, "\"a b\"");
}

}  // namespace
}  // namespace skerry::log
