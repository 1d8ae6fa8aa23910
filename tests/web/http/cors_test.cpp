/*
 * Builds requests from plain header lists and checks what Cors grants them for a configured
 * origin, either one exact origin or "*". A preflight is answered with a complete 204 response,
 * while addHeaders adds to an existing response. A refusal is no error status: it shows only in a
 * missing Access-Control-Allow-Origin, which reads as an empty string here. Vary is set whether or
 * not access is granted.
 */
#include "web/http/cors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skerry::web {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Sent {
  RequestMessage msg;
  Request req;
};

Sent make(http::verb method, const Headers& headers) {
  Sent s{RequestMessage(method, "/api/v1/info", 11), {}};
  // insert adds a field even where the name already exists, so a list may repeat a header; set
  // would replace it.
  for (const auto& [k, v] : headers) s.msg.insert(k, v);
  s.req.msg = &s.msg;
  return s;
}

struct PreflightCase {
  // Becomes part of the test's name, so googletest allows only letters, digits and underscores in
  // it.
  const char* name;
  const char* allowed;  // the configured origin
  Headers headers;
  const char* allowOrigin;  // expected Access-Control-Allow-Origin, "" for none
};

// Has no state of its own and only ties the case type to the tests.
class Preflight : public ::testing::TestWithParam<PreflightCase> {};

// Runs once for each case in the list below, granted or refused, so everything but the allowed
// origin must be the same for both.
TEST_P(Preflight, answers204WithTheGrantedHeaders) {
  const auto& c = GetParam();
  const Cors cors(c.allowed);
  Sent s = make(http::verb::options, c.headers);
  ASSERT_TRUE(Cors::isPreflight(s.req));
  const Response res = cors.preflight(s.req);
  EXPECT_EQ(res.result(), http::status::no_content);
  EXPECT_EQ(res[http::field::access_control_allow_origin], c.allowOrigin);
  // A refusal depends on these request headers as much as a grant does. Without the full list a
  // cache could hand one caller's answer to another.
  EXPECT_EQ(res[http::field::vary],
            "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, "
            "Access-Control-Request-Private-Network");
  // Not even a granted preflight allows credentials or sets how long it may be cached.
  EXPECT_EQ(res.find(http::field::access_control_allow_credentials), res.end());
  EXPECT_EQ(res.find(http::field::access_control_max_age), res.end());
  EXPECT_TRUE(res.body().empty());
}

const std::string proxy = "https://db-proxy:8443";

// A configured origin matches in any case and is echoed in the caller's spelling, while "*" is
// answered as "*". One header that is not allowed refuses the whole preflight: Content-Type passes
// in allowedHeaders, but together with Authorization it gets nothing.
INSTANTIATE_TEST_SUITE_P(
    cases, Preflight,
    ::testing::Values(
        PreflightCase{"sameOrigin",
                      "https://db-proxy:8443",
                      {{"Origin", proxy}, {"Access-Control-Request-Method", "GET"}},
                      "https://db-proxy:8443"},
        PreflightCase{
            "originIgnoresCase",
            "https://db-proxy:8443",
            {{"Origin", "HTTPS://DB-Proxy:8443"}, {"Access-Control-Request-Method", "GET"}},
            "HTTPS://DB-Proxy:8443"},
        PreflightCase{"otherOrigin",
                      "https://db-proxy:8443",
                      {{"Origin", "https://evil"}, {"Access-Control-Request-Method", "GET"}},
                      ""},
        PreflightCase{"wildcard",
                      "*",
                      {{"Origin", "https://any"}, {"Access-Control-Request-Method", "POST"}},
                      "*"},
        PreflightCase{"methodNotAllowed",
                      "*",
                      {{"Origin", "https://any"}, {"Access-Control-Request-Method", "DELETE"}},
                      ""},
        PreflightCase{"headerNotAllowed",
                      "*",
                      {{"Origin", "https://any"},
                       {"Access-Control-Request-Method", "GET"},
                       {"Access-Control-Request-Headers", "Content-Type, Authorization"}},
                      ""},
        PreflightCase{"allowedHeaders",
                      "*",
                      {{"Origin", "https://any"},
                       {"Access-Control-Request-Method", "GET"},
                       {"Access-Control-Request-Headers", "content-type,X-Requested-With"}},
                      "*"},
        PreflightCase{"noOrigin", "*", {{"Access-Control-Request-Method", "GET"}}, ""}),
    [](const auto& p) { return p.param.name; });

// The answer names the method and header that were asked for, not everything that is allowed. The
// method "get" comes back in upper case.
TEST(Cors, preflightGrantsWhatWasAskedFor) {
  const Cors cors("*");
  Sent s = make(http::verb::options, {{"Origin", "http://a"},
                                      {"Access-Control-Request-Method", "get"},
                                      {"Access-Control-Request-Headers", "Accept"},
                                      {"Access-Control-Request-Private-Network", "true"}});
  const Response res = cors.preflight(s.req);
  EXPECT_EQ(res[http::field::access_control_allow_methods], "GET");
  EXPECT_EQ(res[http::field::access_control_allow_headers], "Accept");
  EXPECT_EQ(res["Access-Control-Allow-Private-Network"], "true");
}

// OPTIONS alone is an ordinary request; Access-Control-Request-Method is what makes it a
// preflight.
TEST(Cors, anOptionsRequestWithoutMethodIsNoPreflight) {
  Sent s = make(http::verb::options, {{"Origin", "http://a"}});
  EXPECT_FALSE(Cors::isPreflight(s.req));
}

// The fourth case differs from the configured origin only in its scheme, and that is enough to be
// refused.
TEST(Cors, ordinaryRequestsGetTheOriginWhereAllowed) {
  struct {
    const char* allowed;
    const char* origin;
    const char* expected;
  } cases[] = {{"*", "http://a", "*"},
               {"https://db-proxy:8443", "https://db-proxy:8443", "https://db-proxy:8443"},
               {"https://db-proxy:8443", "https://DB-PROXY:8443", "https://DB-PROXY:8443"},
               {"https://db-proxy:8443", "http://db-proxy:8443", ""},
               {"*", "", ""}};
  for (const auto& c : cases) {
    const Cors cors(c.allowed);
    Headers headers;
    // An empty origin in the table stands for a request without the header.
    if (*c.origin) headers.emplace_back("Origin", c.origin);
    Sent s = make(http::verb::get, headers);
    Response res(http::status::ok, 11);
    cors.addHeaders(s.req, res);
    EXPECT_EQ(res[http::field::access_control_allow_origin], c.expected) << c.origin;
    // Expected even for a refused or missing origin, since another origin could get a different
    // answer from the same URL.
    EXPECT_EQ(res[http::field::vary], "Origin");
  }
}

}  // namespace
}  // namespace skerry::web
