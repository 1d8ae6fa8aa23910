/*
 * Covers the path of a login: parsing the Authorization header, reducing the peer address to the
 * key that failures are counted under, and the check itself. BasicAuth::check is a coroutine that
 * yields no response when the request may pass and a 401, 429 or 503 otherwise, so the tests run
 * it on an io_context and turn the outcome into a status number. The passwordChecks counter shows
 * whether an answer cost a password check or came from something remembered.
 */
#include "web/http/basic_auth.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace skerry::web {
namespace {

namespace asio = boost::asio;

TEST(parseBasicAuthorization, readsUserAndPassword) {
  struct Case {
    std::string header;
    bool parsed;
    std::string user = {}, password = {};
  };
  // The scheme matches in any case and may be followed by several blanks or a tab. An empty user
  // or password still parses; a missing colon does not.
  const Case cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"basic  YWxpY2U6c2VjcmV0 ", true, "alice", "secret"},
      {"BASIC\tYWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"Basic YWxpY2U6YTpiOg==", true, "alice", "a:b:"},  // the first colon ends the user
      {"Basic OnB3", true, "", "pw"},
      {"Basic YWxpY2U6", true, "alice", ""},
      {"Basic YWxpY2U=", false},  // no colon
      {"Basic !!!", false},
      {"Basic", false},
      {"Basicx YWxpY2U6c2VjcmV0", false},
      {"Bearer YWxpY2U6c2VjcmV0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto got = parseBasicAuthorization(c.header);
    ASSERT_EQ(got.has_value(), c.parsed) << c.header;
    // Cases that are meant to fail end here, as there is nothing to compare.
    if (!got) continue;
    EXPECT_EQ(got->user, c.user) << c.header;
    EXPECT_EQ(got->password, c.password) << c.header;
  }
}

// The brackets separate an IPv6 address from its port, since both use colons. A zone such as %eth0
// stays.
TEST(peerHost, dropsPortAndBrackets) {
  EXPECT_EQ(peerHost("10.1.2.3:5000"), "10.1.2.3");
  EXPECT_EQ(peerHost("[::1]:5000"), "::1");
  EXPECT_EQ(peerHost("[fe80::1%eth0]:1"), "fe80::1%eth0");
}

// The first four groups make the key, so the two addresses in 2001:db8:1:2 share one count while
// 2001:db8:1:3 has its own. The zone is dropped, and an IPv4 address stays whole.
TEST(limitKey, countsAnIPv6ClientByItsSlash64) {
  EXPECT_EQ(limitKey("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(limitKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(limitKey("2001:db8:1:2:ffff:1:2:3"), "2001:db8:1:2::/64");
  EXPECT_EQ(limitKey("2001:db8:1:3::1"), "2001:db8:1:3::/64");
  EXPECT_EQ(limitKey("fe80::1%eth0"), "fe80::/64");
}

// Cost 4 is bcrypt's lowest and keeps the tests quick. The null random bytes make libcrypt draw
// the salt itself. crypt_r returns a pointer into data, so the text has to be copied into the
// returned string before data goes away.
std::string bcrypt(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  return crypt_r(password.c_str(), setting, &data);
}

// Keeps a message alive next to the Request that refers to it.
struct Sent {
  RequestMessage msg{http::verb::get, "/api/v1/servers", 11};
  Request req;
};

// Leaves req.msg unset. The caller points it at the msg of its own Sent, because a pointer taken
// here could refer to an object that has since moved.
Sent request(const std::string& authorization, const std::string& remote = "10.0.0.1:4000") {
  Sent s;
  if (!authorization.empty()) s.msg.set(http::field::authorization, authorization);
  s.req.remote = remote;
  return s;
}

class basicAuthTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so failure counts and remembered logins start
  // empty. Within one test they carry over from one check to the next.
  BasicAuth auth{{{"alice", bcrypt("secret")}, {"bob", bcrypt("hunter2")}}};

  // The status the check gives, 200 when the request may pass.
  unsigned check(const std::string& authorization, const std::string& remote = "10.0.0.1:4000",
                 std::string* retryAfter = nullptr) {
    Sent s = request(authorization, remote);
    s.req.msg = &s.msg;
    asio::io_context ioc;
    std::optional<Response> got;
    bool done = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          got = co_await auth.check(s.req);
          done = true;
        },
        [](std::exception_ptr e) {
          // Rethrowing lets the exception leave ioc.run() and fail the test instead of being lost.
          if (e) std::rethrow_exception(e);
        });
    // Returns when no work is left. The done flag then tells a finished check from one that was
    // never resumed.
    ioc.run();
    EXPECT_TRUE(done) << "the check never finished";
    if (!got) return 200;
    if (got->result() == http::status::unauthorized) {
      EXPECT_EQ((*got)[http::field::www_authenticate],
                R"(Basic realm="sabrel-skerry", charset="UTF-8")");
    }
    if (retryAfter != nullptr) *retryAfter = std::string((*got)[http::field::retry_after]);
    return got->result_int();
  }
};

// "alice:secret", "alice:wrong", "carol:secret", "bob:hunter2"
const std::string alice = "Basic YWxpY2U6c2VjcmV0";
const std::string wrong = "Basic YWxpY2U6d3Jvbmc=";
const std::string carol = "Basic Y2Fyb2w6c2VjcmV0";
const std::string bob = "Basic Ym9iOmh1bnRlcjI=";

TEST_F(basicAuthTest, letsInTheRightPairOnly) {
  EXPECT_EQ(check(""), 401u);
  EXPECT_EQ(check("Basic !!"), 401u);
  EXPECT_EQ(check(wrong), 401u);
  // An unknown user with another user's password.
  EXPECT_EQ(check(carol), 401u);
  EXPECT_EQ(check(alice), 200u);
  EXPECT_EQ(check(bob), 200u);
  // Both halves are valid, but they belong to different users.
  EXPECT_EQ(check("Basic Ym9iOnNlY3JldA=="), 401u);  // bob:secret
}

TEST_F(basicAuthTest, aVerifiedPairCostsOneCheck) {
  EXPECT_EQ(check(alice), 200u);
  const size_t after = auth.passwordChecks();
  // The address differs from the one that logged in, so a verified pair is remembered whatever
  // address it comes from.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(check(alice, "10.0.0.9:1"), 200u);
  EXPECT_EQ(auth.passwordChecks(), after);
  // No credentials at all cost no check either.
  EXPECT_EQ(check(""), 401u);
  EXPECT_EQ(auth.passwordChecks(), after);
}

TEST_F(basicAuthTest, theEleventhWrongPasswordGets429WhileAnotherAddressGetsIn) {
  // Ten failures use up the address's allowance. The tries below come from other ports and are
  // still refused, since the key is the host alone.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(check(wrong), 401u) << i;
  const size_t checks = auth.passwordChecks();
  std::string retryAfter;
  EXPECT_EQ(check(wrong, "10.0.0.1:4001", &retryAfter), 429u);
  EXPECT_EQ(retryAfter, "60");
  // Refused even with the right password: the limit is no oracle.
  EXPECT_EQ(check(alice, "10.0.0.1:4002"), 429u);
  // Neither refused try reached the password check.
  EXPECT_EQ(auth.passwordChecks(), checks);
  EXPECT_EQ(check(alice, "10.0.0.2:4000"), 200u);
}

TEST(basicAuth, checksPastTheQueueAreAnsweredBusy) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 8 takes 16 times the work of the fixture's cost 4, as each step doubles it. Checks then
  // finish slowly enough for the queue to fill.
  ASSERT_NE(crypt_gensalt_rn("$2b$", 8, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  BasicAuth auth({{"alice", crypt_r("secret", setting, &data)}}, 1);
  constexpr size_t guesses = BasicAuth::maxWaiting + 20;
  // Sized once, before any coroutine starts: each request points at the message in its own
  // element, so the vector must not reallocate.
  std::vector<Sent> sent(guesses);
  std::map<unsigned, size_t> statuses;
  asio::io_context ioc;
  for (size_t i = 0; i < guesses; ++i) {
    // Each from an address of its own, so that no per-address limit applies.
    sent[i].msg.set(http::field::authorization, "Basic YWxpY2U6d3Jvbmc=");
    // Keeps each octet below 250: i = 251 gives 10.0.1.1.
    sent[i].req.remote = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1";
    sent[i].req.msg = &sent[i].msg;
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          const auto got = co_await auth.check(sent[i].req);
          ++statuses[got ? got->result_int() : 200u];
        },
        asio::detached);
  }
  ioc.run();
  // How many are turned away depends on timing, so only lower bounds are checked. The sum shows
  // that no guess got any other answer.
  EXPECT_GE(statuses[503], 1u);
  EXPECT_GE(statuses[401], 1u);
  EXPECT_EQ(statuses[503] + statuses[401], guesses);
  // A guess answered 503 must not have cost a password check.
  EXPECT_LE(auth.passwordChecks(), guesses - statuses[503]);
}

TEST_F(basicAuthTest, aConnectionPassesWithWhatItPassedWithBefore) {
  // Outlives the single requests, as a connection does: each checkOn call sends a new request with
  // the same memo.
  LoginMemo memo;
  const auto checkOn = [&](const std::string& authorization) {
    Sent s = request(authorization);
    s.req.msg = &s.msg;
    asio::io_context ioc;
    std::optional<Response> got;
    bool done = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          got = co_await auth.check(s.req, memo);
          done = true;
        },
        asio::detached);
    ioc.run();
    EXPECT_TRUE(done) << "the check never finished";
    return got ? got->result_int() : 200u;
  };
  EXPECT_EQ(checkOn(alice), 200u);
  const size_t checks = auth.passwordChecks();
  EXPECT_EQ(checkOn(alice), 200u);
  EXPECT_EQ(auth.passwordChecks(), checks);
  // Another pair on the same connection is checked, and a failure forgets.
  EXPECT_EQ(checkOn(wrong), 401u);
  EXPECT_TRUE(memo.authorization.empty());
  EXPECT_EQ(checkOn(bob), 200u);
  EXPECT_EQ(memo.authorization, bob);
  // Ages the login by its full lifetime without sleeping.
  memo.verifiedAt -= VerifiedLogins::defaultTtl;
  Sent s = request(bob);
  s.req.msg = &s.msg;
  // Asked directly, because check would verify bob's password again and return 200, which would
  // hide the expiry.
  EXPECT_FALSE(BasicAuth::remembered(s.req, memo));
}

}  // namespace
}  // namespace skerry::web
