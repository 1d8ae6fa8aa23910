/*
 * Compresses whole responses with compressResponse and streams with Compressor, then inflates the
 * result to compare it with the input. compressResponse changes the response in place: it replaces
 * the body and adjusts the encoding, length and, if unset, type headers. It also returns true when
 * it leaves a response alone, so the tests look at the headers to see what happened. A body's
 * preferSpeed flag picks between the output of compressFast and that of compressBytes.
 */
#include "web/http/compress.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/inflate.hpp"
#include "web/http/fast_compress.hpp"

namespace skerry::web {
namespace {

using testing::inflateText;

// Highly repetitive, so that the compressed body is sure to be smaller than the text.
std::string sample() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "{\"server\":\"db" + std::to_string(i) + "\"},";
  return text;
}

TEST(CompressResponse, encodesTheBodyAndDescribesTheResult) {
  for (Encoding e : {Encoding::gzip, Encoding::deflate}) {
    Response res(http::status::ok, 11);
    res.set(http::field::content_type, "application/json");
    res.body().assign(sample());
    // The length of the plain text, which has to be replaced by that of the compressed body.
    res.content_length(sample().size());
    ASSERT_TRUE(compressResponse(e, http::verb::get, res));
    EXPECT_EQ(res[http::field::content_encoding], encodingName(e));
    EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
    EXPECT_LT(res.body().size(), sample().size());
    EXPECT_EQ(inflateText(res.body().view(), e == Encoding::gzip), sample());
  }
}

TEST(CompressResponse, leavesAloneWhatHasNoBodyOrIsEncoded) {
  Response noContent(http::status::no_content, 11);
  ASSERT_TRUE(compressResponse(Encoding::gzip, http::verb::options, noContent));
  EXPECT_EQ(noContent.find(http::field::content_encoding), noContent.end());

  Response notModified(http::status::not_modified, 11);
  ASSERT_TRUE(compressResponse(Encoding::gzip, http::verb::get, notModified));
  EXPECT_EQ(notModified.find(http::field::content_encoding), notModified.end());

  Response encoded(http::status::ok, 11);
  // An encoding is already set, so the body must not be wrapped in a second one. Its bytes need
  // not be real Brotli data.
  encoded.set(http::field::content_encoding, "br");
  encoded.body().assign("already");
  ASSERT_TRUE(compressResponse(Encoding::gzip, http::verb::get, encoded));
  EXPECT_EQ(encoded[http::field::content_encoding], "br");
  EXPECT_EQ(encoded.body().view(), "already");
}

// The guess has to come from the plain bytes, since a compressed body would no longer show its
// type. Leading spaces do not hide the HTML.
TEST(CompressResponse, guessesTheTypeOnlyWhenNoneIsSet) {
  struct {
    const char* body;
    const char* type;
  } cases[] = {{"  <html><body>x</body></html>", "text/html; charset=utf-8"},
               {"plain words", "text/plain; charset=utf-8"},
               {"\x89PNG\r\n\x1a\n....", "image/png"},
               {"\x01\x02\x03", "application/octet-stream"}};
  for (const auto& c : cases) {
    Response res(http::status::ok, 11);
    res.body().assign(c.body);
    ASSERT_TRUE(compressResponse(Encoding::gzip, http::verb::get, res));
    EXPECT_EQ(res[http::field::content_type], c.type) << c.body;
  }
  Response typed(http::status::ok, 11);
  typed.set(http::field::content_type, "text/css");
  // Looks like HTML, yet the type that was set wins.
  typed.body().assign("<html>");
  ASSERT_TRUE(compressResponse(Encoding::gzip, http::verb::get, typed));
  EXPECT_EQ(typed[http::field::content_type], "text/css");
}

// The 1234 describes the plain body. With no body to compress, the encoded length is unknown, so
// the header goes rather than state a wrong number.
TEST(CompressResponse, headWithoutBodyGetsOnlyTheEncoding) {
  Response res(http::status::ok, 11);
  res.content_length(1234);
  ASSERT_TRUE(compressResponse(Encoding::deflate, http::verb::head, res));
  EXPECT_EQ(res[http::field::content_encoding], "deflate");
  EXPECT_EQ(res.find(http::field::content_length), res.end());
  EXPECT_TRUE(res.body().empty());
}

TEST(compressResponse, bodiesOfEverySizeDecodeToThemselves) {
  // Each size class has its own reused stream: alternate between them so
  // that a stream left dirty by a larger or smaller body would show.
  std::string text;
  // Gives "row 0;row 919;row 838;" and so on, which repeats only after 1000 rows. The loop ends at
  // 300'000 bytes or more, so that even the largest substr gets its full size.
  for (int i = 0; text.size() < 300'000; ++i)
    text += "row " + std::to_string(i * 7919 % 1000) + ";";
  // Climbs to the largest size and then jumps about, so that four of the sizes come round again
  // after their stream was used.
  const size_t sizes[] = {0, 1, 250, 3000, 40'000, 300'000, 3000, 1, 40'000, 250};
  for (Encoding e : {Encoding::gzip, Encoding::deflate}) {
    for (size_t size : sizes) {
      for (bool fast : {false, true}) {
        Response res(http::status::ok, 11);
        res.body().assign(text.substr(0, size));
        res.body().preferSpeed = fast;
        ASSERT_TRUE(compressResponse(e, http::verb::get, res));
        EXPECT_EQ(inflateText(res.body().view(), e == Encoding::gzip), text.substr(0, size))
            << encodingName(e) << " " << size << " fast " << fast;
        // Only a reply that asks for speed leaves zlib's bytes.
        const auto want =
            fast ? compressFast(e, text.substr(0, size)) : compressBytes(e, text.substr(0, size));
        ASSERT_TRUE(want);
        EXPECT_EQ(res.body().view(), *want) << encodingName(e) << " " << size << " fast " << fast;
      }
    }
  }
  std::string big = text.substr(0, 40'000);
  // If both compressors gave the same bytes, the comparisons above could not tell which one had
  // run.
  EXPECT_NE(*compressFast(Encoding::gzip, big), *compressBytes(Encoding::gzip, big));
}

TEST(Compressor, aFlushMakesEverythingSoFarDecodable) {
  for (Encoding e : {Encoding::gzip, Encoding::deflate}) {
    Compressor z(e);
    std::string out;
    ASSERT_TRUE(z.write("data: first\n\n", out));
    ASSERT_TRUE(z.flush(out));
    // A zlib sync flush ends with an empty stored block, whose length fields are these four bytes.
    // The explicit 4 is needed because the literal starts with a NUL.
    EXPECT_TRUE(out.ends_with(std::string("\x00\x00\xff\xff", 4)));
    // Decodes although the stream has not been finished and has no trailer yet.
    EXPECT_EQ(inflateText(out, e == Encoding::gzip), "data: first\n\n");
    ASSERT_TRUE(z.write("data: second\n\n", out));
    ASSERT_TRUE(z.finish(out));
    // Output is appended, so out holds both events as one continuous stream.
    EXPECT_EQ(inflateText(out, e == Encoding::gzip), "data: first\n\ndata: second\n\n");
  }
}

}  // namespace
}  // namespace skerry::web
