/*
 * Tests the small text helpers behind header handling: splitting lists, choosing an encoding,
 * reading weights, and comparing or trimming bytes. They work on bytes and treat only ASCII
 * letters as having case, unless the caller passes a trimming function of its own.
 */
#include "web/http/http_token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/trim.hpp"

namespace skerry::text {
namespace {

// The order in the header decides, so "deflate, gzip" gives deflate. An element with a parameter
// is not an exact token: "gzip;q=1.0, deflate" skips the first and takes the second. Case matters
// too.
TEST(chooseEncoding, takesTheFirstExactToken) {
  struct {
    const char* header;
    Encoding expected;
  } cases[] = {{"gzip", Encoding::gzip},
               {"br, gzip", Encoding::gzip},
               {"deflate, gzip", Encoding::deflate},
               {" br ,  deflate ", Encoding::deflate},
               {"gzip;q=1.0", Encoding::none},
               {"gzip;q=1.0, deflate", Encoding::deflate},
               {"GZIP", Encoding::none},
               {"*", Encoding::none},
               {"identity", Encoding::none},
               {"", Encoding::none},
               {"identity,,\vdeflate", Encoding::deflate},
               {"br,", Encoding::none}};
  for (const auto& c : cases) EXPECT_EQ(chooseEncoding(c.header), c.expected) << c.header;
}

TEST(chooseEncoding, trimsWithTheCallersNotionOfSpace) {
  // A no-break space before the token: not ASCII white space, but Unicode's.
  EXPECT_EQ(chooseEncoding("br,\xc2\xa0gzip"), Encoding::none);
  // The bytes C2 A0 are U+00A0 in UTF-8. trimSpace removes them, so what is left equals "gzip".
  EXPECT_EQ(chooseEncoding("br,\xc2\xa0gzip", trimSpace), Encoding::gzip);
}

// An empty element between commas is passed on, but nothing follows a trailing comma: " a,,b ,"
// gives three items.
TEST(forEachListItem, passesEveryElementUntrimmedAndStopsWhenAsked) {
  std::vector<std::string> seen;
  forEachListItem(" a,,b ,", [&](std::string_view item) {
    seen.emplace_back(item);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{" a", "", "b "}));

  seen.clear();
  forEachListItem("a,stop,b", [&](std::string_view item) {
    seen.emplace_back(item);
    // Returning false stops the walk after this item, so "stop" itself is still seen.
    return item != "stop";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
}

// Text that is malformed or above 1 gives 0, so a caller cannot tell it from an explicit 0. The
// exact comparison works because 0.5 and 1 have exact binary values.
TEST(qValue, readsZeroToOneAndRejectsTheRest) {
  const std::pair<std::string_view, double> cases[] = {
      {"1", 1}, {"0.5", 0.5}, {"0", 0}, {"1.5", 0}, {"", 0}, {"0.5x", 0}, {"abc", 0},
  };
  for (const auto& [text, q] : cases) EXPECT_EQ(qValue(text), q) << text;
}

TEST(bodyAllowed, excludesInformationalNoContentAndNotModified) {
  for (const unsigned status : {100u, 101u, 204u, 304u})
    EXPECT_FALSE(bodyAllowed(status)) << status;
  for (const unsigned status : {200u, 206u, 404u, 500u}) EXPECT_TRUE(bodyAllowed(status)) << status;
}

TEST(ascii, foldsAsciiLettersOnly) {
  EXPECT_TRUE(equalsNoCase("Accept-Encoding", "accept-ENCODING"));
  // The second bytes, 89 and A9, differ by 0x20 just as ASCII cases do, so folding by that bit
  // alone would wrongly match them.
  EXPECT_FALSE(equalsNoCase("\xc3\x89", "\xc3\xa9"));  // É and é
  EXPECT_FALSE(equalsNoCase("ab", "abc"));
  EXPECT_TRUE(startsWithNoCase("<!DOCTYPE html>", "<!doctype HTML"));
  EXPECT_FALSE(startsWithNoCase("<!DOC", "<!DOCTYPE"));
  EXPECT_EQ(asciiUpper("get\xc3\xa9"), "GET\xc3\xa9");
  // Only the listed characters go, so the line break stops the trimming at the end.
  EXPECT_EQ(trimBytes(" \t x \r\n", " \t"), "x \r\n");
  EXPECT_EQ(trimBytesEnd("message\n \v", asciiSpace), "message");
  EXPECT_EQ(trimBytes(" \t ", ows), "");
}

}  // namespace
}  // namespace skerry::text
