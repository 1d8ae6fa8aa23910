#include "shell/key_depth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace skerry::shell {
namespace {

// A dotted key of n segments.
std::string dotted(size_t n) {
  std::string key = "a";
  for (size_t i = 1; i < n; ++i) key += ".a";
  return key;
}

// "" when the text passes, else the error.
std::string check(const std::string& text) {
  const auto ok = checkKeyDepth(text);
  return ok ? "" : ok.error().message;
}

std::string tooDeep(int line, size_t column) {
  return "toml: line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": key nested deeper than 64 levels";
}

TEST(checkKeyDepth, countsTheTablesAboveAKey) {
  const std::string deep = dotted(65);
  const std::pair<std::string, std::string> cases[] = {
      {dotted(64) + " = 1\n", ""},
      // The error points at the dot that opens the 65th level.
      {deep + " = 1\n", tooDeep(1, 128)},
      {"x = 1\n\n" + dotted(35000) + " = 1\n", tooDeep(3, 128)},
      {"[" + dotted(64) + "]\n", ""},
      {"[[" + dotted(65) + "]]\n", tooDeep(1, 130)},
      // A header's depth adds to the keys below it, until the next header.
      {"[" + dotted(60) + "]\n" + dotted(4) + " = 1\n", ""},
      {"[" + dotted(60) + "]\n" + dotted(5) + " = 1\n", tooDeep(2, 8)},
      {"[" + dotted(60) + "]\n[b]\n" + dotted(63) + " = 1\n", ""},
      {"[" + dotted(64) + "]\nx = 1\n", tooDeep(2, 3)},
      // So does the key of each inline table around a key, arrays or not.
      {dotted(32) + " = {" + dotted(32) + " = 1}\n", ""},
      {dotted(32) + " = {" + dotted(33) + " = 1}\n", tooDeep(1, 131)},
      {dotted(32) + " = [[{" + dotted(33) + " = 1}]]\n", tooDeep(1, 133)},
      {dotted(32) + " = [{b = 1}, {b = {" + dotted(32) + " = 1}}]\n", tooDeep(1, 144)},
      {dotted(32) + " = {b = {}, " + dotted(32) + " = 1}\n", ""},
      {dotted(32) + " = [{b = 1}, 2, {" + dotted(32) + " = 1}]\n" + dotted(64) + " = 1\n", ""},
      {"x = [\n  {a = 1},\n  {b = 1},\n]\n" + deep + " = 1\n", tooDeep(5, 128)},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(check(text), message) << text.substr(0, 200);
  }
}

TEST(checkKeyDepth, isNotFooledByDotsInStringsCommentsAndValues) {
  const std::string dots(200, '.');
  const std::string deep = dotted(65);
  const std::pair<std::string, std::string> cases[] = {
      {"\"" + dots + "\" = 1\n", ""},
      {"'" + dots + "' = 1\n", ""},
      {"[\"" + dots + "\".'" + dots + "']\n", ""},
      {"x = \"" + dots + "\"\n", ""},
      {"x = \"\\\"" + dots + "\\\\\"\n", ""},
      {"x = '\\" + dots + "'\n", ""},
      {"# " + deep + " = 1\n", ""},
      {"x = 1 # " + deep + "\n", ""},
      {"x = [1.5, 2.5, 1979-05-27T07:32:00.999, 3.0e1]\n", ""},
      {"x = [\n  1.5, # " + deep + "\n  2.5,\n]\n", ""},
      // Multi-line strings: quotes inside them, and the lines they span.
      {"x = \"\"\"\n" + deep + " = 1\n\"\" \\\"\"\" \"\"\"\n" + deep + " = 1\n", tooDeep(4, 128)},
      {"x = '''\n" + deep + "\n'' '''''\n" + deep + " = 1\n", tooDeep(4, 128)},
      {"x = \"\"\"a\\\n" + dots + "\"\"\"\"\"\n" + deep + " = 1\n", tooDeep(3, 128)},
      // Columns count characters, not bytes.
      {"\"\xc3\xa9\".\"\xc3\xa9\"." + dotted(63) + " = 1\n", tooDeep(1, 132)},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(check(text), message) << text.substr(0, 200);
  }
}

// Text that is not TOML is scanned without harm and left to the parser.
TEST(checkKeyDepth, leavesBrokenTextToTheParser) {
  const std::string cases[] = {
      "x = \"unterminated\n" + dotted(64) + " = 1\n",
      "x = \"\"\"unterminated",
      "x = '",
      "x = \"\\",
      "]]]}}} = [[[{{{",
      "[",
      std::string(3, '\0'),
  };
  for (const auto& text : cases) EXPECT_EQ(check(text), "") << text;
}

}  // namespace
}  // namespace skerry::shell
