/*
 * Runs the daemon as a child process with one configured user, alice, and checks over real HTTP
 * connections who is let in, what a refused request gets back and what reaches the log. The
 * configuration holds a bcrypt hash made here, while requests carry the plain password in a base64
 * header also built here. One test tries the routes with no, wrong and right credentials; the
 * other uses up the ten failures an address may have. Both stop the daemon before counting log
 * lines, so that the output is complete.
 */
#include <crypt.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "shell/temp_dir.hpp"
#include "support/daemon.hpp"
#include "support/run_process.hpp"
#include "web/http_client.hpp"

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using web::testing::Client;

const std::string binary = SKERRY_BINARY;
// Distinctive on purpose: both tests end by searching the daemon's whole output for this text, and
// a common word could turn up there by chance.
const std::string password = "pw-7Hq2-never-logged";

std::string bcrypt(const std::string& pw) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libcrypt draws the salt itself, so each call gives a different
  // hash. Cost 4 is the lowest bcrypt accepts and keeps every password check quick.
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  // The returned pointer leads into data, so the string must be copied out before data goes out of
  // scope, as the conversion to the return type does.
  return crypt_r(pw.c_str(), setting, &data);
}

// Packs three bytes into 24 bits and writes them as four base64 digits: "ali" becomes "YWxp" and
// "ce:" becomes "Y2U6". The pairs used here cover all three endings: alice's right one has 26
// bytes and ends in one '=', the wrong one has 27 and needs none, mallory's has 28 and ends in
// two.
std::string basic(const std::string& userAndPassword) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  for (size_t i = 0; i < userAndPassword.size(); i += 3) {
    // Without the cast a byte above 127 could be negative as a char and set the bits of its
    // neighbours.
    uint32_t n = static_cast<unsigned char>(userAndPassword[i]) << 16;
    if (i + 1 < userAndPassword.size())
      n |= static_cast<unsigned char>(userAndPassword[i + 1]) << 8;
    if (i + 2 < userAndPassword.size()) n |= static_cast<unsigned char>(userAndPassword[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < userAndPassword.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < userAndPassword.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// These follow password in the file because globals are initialized in order of definition. The
// wrong pair names the same existing user, so only the password can fail.
const std::string right = basic("alice:" + password);
const std::string wrong = basic("alice:" + password + "x");

// The hash needs no escaping inside the TOML string: bcrypt writes only letters, digits, '$', '.'
// and '/'.
std::string usersConfig() {
  return downServer() + "[Web.Users]\nalice = \"" + bcrypt(password) + "\"\n";
}

// The status line and headers of a streaming reply.
std::string streamHead(Client& c, std::string_view target, const std::string& authorization) {
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
  c.send(req + "\r\n");
  // An event stream has no end to wait for, so only the headers are read. If they do not come in
  // time, the find below yields npos, the caller gets whatever arrived, and its check of the
  // status line fails.
  c.readUntil("\r\n\r\n", 5s);
  return c.received().substr(0, c.received().find("\r\n\r\n"));
}

TEST(AuthProcess, everyRouteAsksForCredentials) {
  TempDir dir;
  const unsigned short port = freePort();
  // A listen address without a host means all interfaces, which the warning counted at the end
  // depends on. Debug logging is on, so the search for the password covers those lines too.
  ChildProcess daemon(binary,
                      {"-d", "-l", ":" + std::to_string(port), dir.write("c.toml", usersConfig())});
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s)) << daemon.out();
  const boost::asio::ip::tcp::endpoint at{boost::asio::ip::make_address("127.0.0.1"), port};
  // One client serves the whole loop, so from the second route on, the requests without
  // credentials follow a successful login and must still get 401.
  Client c(at);
  for (const std::string target :
       {"/", "/favicon.svg", "/api/v1/info", "/api/v1/servers", "/metrics", "/no/such/page"}) {
    // Wrong pairs on a few routes only, to stay under the limit of ten.
    std::vector<std::string> tries{std::string()};
    if (target == "/" || target == "/api/v1/info" || target == "/metrics") tries.push_back(wrong);
    // An unknown user with a valid password gets the same reply as a known user with a bad one.
    // This is the fourth and last wrong pair of the test.
    if (target == "/api/v1/servers") tries.push_back(basic("mallory:" + password));
    for (const auto& auth : tries) {
      const auto r = auth.empty() ? c.request(http::verb::get, target)
                                  : c.request(http::verb::get, target, {{"Authorization", auth}});
      EXPECT_EQ(r.result_int(), 401u) << target << " " << auth;
      EXPECT_EQ(r[http::field::www_authenticate],
                R"(Basic realm="sabrel-skerry", charset="UTF-8")");
      EXPECT_EQ(r.body(), "401 Unauthorized\n");
    }
    // Past the login the routes answer as ever.
    const auto ok = c.request(http::verb::get, target, {{"Authorization", right}});
    // An unknown path shows itself as 404 only after the login; before it, the answer is 401 as
    // for a real route.
    const bool missing = target == "/no/such/page";
    EXPECT_EQ(ok.result_int(), missing ? 404u : 200u) << target;
  }
  // The page behind the login carries the headers of a door.
  const auto page = c.request(http::verb::get, "/", {{"Authorization", right}});
  EXPECT_EQ(page["X-Frame-Options"], "DENY");
  EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
  EXPECT_NE(page["Content-Security-Policy"].find("frame-ancestors 'none'"), std::string_view::npos);

  // A stream occupies its connection, so each attempt gets its own client and c stays free for the
  // requests that follow.
  Client s1(at);
  EXPECT_TRUE(streamHead(s1, "/api/v1/events", "").starts_with("HTTP/1.1 401 ")) << s1.received();
  Client s2(at);
  EXPECT_TRUE(streamHead(s2, "/api/v1/events", right).starts_with("HTTP/1.1 200 "))
      << s2.received();

  // A preflight needs no credentials (browsers send none with it), but
  // behind a login it grants no private-network access.
  const auto preflight = c.request(http::verb::options, "/api/v1/info",
                                   {{"Origin", "http://other.example"},
                                    {"Access-Control-Request-Method", "GET"},
                                    {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(preflight.result_int(), 204u);
  EXPECT_EQ(preflight.count("Access-Control-Allow-Private-Network"), 0u);
  EXPECT_EQ(preflight.count(http::field::access_control_allow_credentials), 0u);
  // Any other OPTIONS request is no preflight and asks for credentials.
  EXPECT_EQ(c.request(http::verb::options, "/api/v1/info").result_int(), 401u);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));
  // Reachable from elsewhere without TLS: the start-up warns.
  const auto lines = logMessages(daemon.out());
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN http users are configured without tls: passwords travel in the "
                       "clear listen=:" +
                           std::to_string(port)),
            1)
      << daemon.out();
  EXPECT_EQ(daemon.out().find(password), std::string::npos) << daemon.out();
}

TEST(AuthProcess, theEleventhWrongPasswordIsRefusedForAMinuteWhileAnotherAddressGetsIn) {
  TempDir dir;
  const unsigned short port = freePort();
  ChildProcess daemon(binary, {"--debug", "-l", "127.0.0.1:" + std::to_string(port),
                               dir.write("c.toml", usersConfig())});
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 10s)) << daemon.out();
  const boost::asio::ip::tcp::endpoint at{boost::asio::ip::make_address("127.0.0.1"), port};
  const auto one = boost::asio::ip::make_address("127.0.0.1");
  // A dashboard's kept-alive connection, logged in before the guessing.
  Client kept(at, one);
  // This must come before the failures: it is the earlier success that lets this connection
  // through later, while a fresh one with the same password gets 429.
  EXPECT_EQ(kept.request(http::verb::get, "/api/v1/info", {{"Authorization", right}}).result_int(),
            200u);
  Client c(at, one);
  // Attempts 0 to 9 are each answered 401; the limit shows only on the next request.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(c.request(http::verb::get, "/api/v1/info", {{"Authorization", wrong}}).result_int(),
              401u)
        << i;
  }
  const auto refused = c.request(http::verb::get, "/api/v1/info", {{"Authorization", wrong}});
  EXPECT_EQ(refused.result_int(), 429u);
  EXPECT_EQ(refused[http::field::retry_after], "60");
  // Neither the right password nor a made-up forwarding header gets the
  // address past the limit.
  EXPECT_EQ(c.request(http::verb::get, "/api/v1/info", {{"Authorization", right}}).result_int(),
            429u);
  Client other(at, one);
  EXPECT_EQ(other
                .request(http::verb::get, "/api/v1/info",
                         {{"Authorization", right}, {"X-Forwarded-For", "10.9.8.7"}})
                .result_int(),
            429u);
  // What a connection passed the login with, it passes with again.
  EXPECT_EQ(kept.request(http::verb::get, "/api/v1/info", {{"Authorization", right}}).result_int(),
            200u);
  // The pass belongs to the credentials, not to the connection: other ones sent over it meet the
  // limit again.
  EXPECT_EQ(kept.request(http::verb::get, "/api/v1/info", {{"Authorization", wrong}}).result_int(),
            429u);
  // Linux accepts any 127.x.x.x address as a loopback source, so a second client address needs no
  // setup.
  Client elsewhere(at, boost::asio::ip::make_address("127.0.0.2"));
  EXPECT_EQ(
      elsewhere.request(http::verb::get, "/api/v1/info", {{"Authorization", right}}).result_int(),
      200u);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), (ExitStatus{.code = 0}));
  const auto lines = logMessages(daemon.out());
  // Twelve wrong passwords were sent, but the two answered 429 are not logged as failures.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN http authentication failed user=alice ip=127.0.0.1"),
            10)
      << daemon.out();
  // Four requests got 429, yet the refusal is logged once, so repeated tries do not fill the log.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN too many failed http authentications, refusing the address for a "
                       "minute ip=127.0.0.1"),
            1)
      << daemon.out();
  // Listening on loopback only: no warning about passwords in the clear.
  EXPECT_EQ(daemon.out().find("passwords travel in the clear"), std::string::npos);
  EXPECT_EQ(daemon.out().find(password), std::string::npos) << daemon.out();
}

}  // namespace
}  // namespace skerry::testing
