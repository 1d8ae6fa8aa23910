#include "web/server/server.hpp"

#include <poll.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/loops.hpp"
#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "shell/config.hpp"
#include "support/inflate.hpp"
#include "web/api/api.hpp"
#include "web/http_client.hpp"
#include "web/server/connection_cap.hpp"
#include "web/test_server.hpp"

namespace skerry::web {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using testing::Client;
using testing::get;
using testing::headerValues;
using testing::LogFile;
using testing::TestServer;

// The API of one configured server "db1" with a snapshot, an OPTIONS route
// that counts its calls, and the server in front of them.
class Served : public ::testing::Test {
 protected:
  Served() {
    shell::configType cfg;
    cfg.Server.push_back({.Name = "db1", .ConnStr = "host=x", .Tags = {"prod"}});
    auto d = std::make_shared<model::serverData>();
    d->Name = "db1";
    d->Version = std::string(2000, 'v');  // big enough to be worth compressing
    table.set("db1", d);
    auto r = std::make_shared<Router>();
    EXPECT_TRUE(registerApiRoutes("", *r, cfg, table, bus, timing));
    EXPECT_TRUE(r->handle("OPTIONS /api/v1/info", [this](const Request&) {
      ++optionsSeen;
      return Response(http::status::ok, 11);
    }));
    // Stands for a file kept compressed: it answers in the client's encoding itself.
    EXPECT_TRUE(r->handle("GET /stored", [](const Request& req) {
      Response res(http::status::ok, 11);
      res.set(http::field::content_type, "text/plain");
      res.set(http::field::content_encoding, "x-own");
      res.insert(http::field::vary, "Accept-Encoding");
      res.body().assign("accepted: " + std::string(req.header(http::field::accept_encoding)));
      return res;
    }));
    // Tells how many body bytes a handler is given.
    EXPECT_TRUE(r->handle("GET /body", [](const Request& req) {
      return textReply(http::status::ok, "body " + std::to_string(req.msg->body().size()));
    }));
    router = r;
  }

  std::unique_ptr<TestServer> serve(std::string_view origin = "*", ServerOptions options = {},
                                    std::string_view listen = "127.0.0.1:") {
    return std::make_unique<TestServer>(router, origin, options, listen);
  }

  LogFile log;
  model::SnapshotTable table;
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  StreamTiming timing{.keepAlive = 500ms, .writeTimeout = 200ms};
  std::shared_ptr<const Router> router;
  std::atomic<int> optionsSeen{0};
};

TEST_F(Served, answersRoutesAndErrorsOverTheWire) {
  auto server = serve();
  const auto info = get(server->endpoint(), "/api/v1/info");
  EXPECT_EQ(info.result(), http::status::ok);
  EXPECT_EQ(info[http::field::content_type], "application/json");
  EXPECT_TRUE(info.body().starts_with(R"({"names":["db1"],"tags":{"prod":["db1"]},)"));
  EXPECT_TRUE(info.body().ends_with("}}\n"));
  EXPECT_FALSE(info[http::field::date].empty());

  const auto missing = get(server->endpoint(), "/index.html");
  EXPECT_EQ(missing.result(), http::status::not_found);
  EXPECT_EQ(missing.body(), "404 page not found\n");
  EXPECT_EQ(missing[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(missing["X-Content-Type-Options"], "nosniff");

  const auto refused = testing::fetch(server->endpoint(), http::verb::delete_, "/api/v1/info");
  EXPECT_EQ(refused.result(), http::status::method_not_allowed);
  EXPECT_EQ(refused[http::field::allow], "GET, HEAD, OPTIONS");
}

TEST_F(Served, headGivesTheHeadersOfGetAndNoBody) {
  auto server = serve();
  Client c(server->endpoint());
  const auto full = c.request(http::verb::get, "/api/v1/server/db1");
  const auto head = c.request(http::verb::head, "/api/v1/server/db1");
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head[http::field::content_length], std::to_string(full.body().size()));
  EXPECT_EQ(head[http::field::content_type], "application/json");
  // Had the HEAD answer carried a body, this reply would be read from it.
  const auto again = c.request(http::verb::get, "/api/v1/info");
  EXPECT_EQ(again.result(), http::status::ok);
  EXPECT_TRUE(again.body().starts_with("{\"names\""));
}

TEST_F(Served, compressesWhatTheClientAccepts) {
  auto server = serve();
  const std::string plain = get(server->endpoint(), "/api/v1/server/db1").body();
  struct {
    const char* accept;
    const char* encoding;
  } cases[] = {{"gzip", "gzip"},
               {"br, gzip", "gzip"},
               {"deflate, gzip", "deflate"},
               {"gzip;q=1.0", ""},
               {"", ""}};
  for (const auto& c : cases) {
    testing::Headers headers;
    if (*c.accept) headers.emplace_back("Accept-Encoding", c.accept);
    const auto r = get(server->endpoint(), "/api/v1/server/db1", headers);
    EXPECT_EQ(r[http::field::content_encoding], c.encoding) << c.accept;
    EXPECT_EQ(headerValues(r, "Vary"), (std::vector<std::string>{"Origin", "Accept-Encoding"}));
    if (*c.encoding) {
      EXPECT_LT(r.body().size(), plain.size());
      EXPECT_EQ(testing::inflateText(r.body(), std::string_view(c.encoding) == "gzip"), plain);
    } else {
      EXPECT_EQ(r.body(), plain);
    }
  }
  // A snapshot is compressed once: every request gets the same bytes, and
  // HEAD announces their length.
  for (const char* accept : {"gzip", "deflate"}) {
    const auto first = get(server->endpoint(), "/api/v1/server/db1", {{"Accept-Encoding", accept}});
    const auto again = get(server->endpoint(), "/api/v1/server/db1", {{"Accept-Encoding", accept}});
    EXPECT_EQ(again.body(), first.body()) << accept;
    const auto head = testing::fetch(server->endpoint(), http::verb::head, "/api/v1/server/db1",
                                     {{"Accept-Encoding", accept}});
    EXPECT_EQ(head[http::field::content_encoding], accept);
    EXPECT_EQ(head[http::field::content_length], std::to_string(first.body().size())) << accept;
  }
  // Errors are compressed too; HEAD announces the encoding without a body.
  const auto missing = get(server->endpoint(), "/nothing", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(testing::inflateText(missing.body(), true), "404 page not found\n");
  const auto head = testing::fetch(server->endpoint(), http::verb::head, "/api/v1/server/db1",
                                   {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(head[http::field::content_encoding], "gzip");
}

TEST_F(Served, aResponseThatIsAlreadyEncodedIsLeftAlone) {
  auto server = serve();
  const auto r = get(server->endpoint(), "/stored", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r[http::field::content_encoding], "x-own");
  EXPECT_EQ(r.body(), "accepted: gzip");
  EXPECT_EQ(headerValues(r, "Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));
}

TEST_F(Served, theEventStreamIsNeverCompressed) {
  auto server = serve();
  Client c(server->endpoint());
  c.send("GET /api/v1/events HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
  ASSERT_TRUE(c.readUntil("retry: 3000\n\n", 2s)) << c.received();
  EXPECT_EQ(c.received().find("Content-Encoding"), std::string::npos) << c.received();
  EXPECT_EQ(c.received().find("Accept-Encoding"), std::string::npos) << c.received();
}

TEST_F(Served, preflightIsAnsweredByTheMiddlewareAlone) {
  auto server = serve("https://db-proxy:8443");
  const auto pre = testing::fetch(server->endpoint(), http::verb::options, "/api/v1/info",
                                  {{"Origin", "https://db-proxy:8443"},
                                   {"Access-Control-Request-Method", "GET"},
                                   {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(pre.result(), http::status::no_content);
  EXPECT_EQ(pre[http::field::access_control_allow_origin], "https://db-proxy:8443");
  EXPECT_EQ(pre["Access-Control-Allow-Private-Network"], "true");
  EXPECT_EQ(pre.find(http::field::content_encoding), pre.end());
  EXPECT_EQ(optionsSeen, 0);

  testing::fetch(server->endpoint(), http::verb::options, "/api/v1/info");
  EXPECT_EQ(optionsSeen, 1);
}

TEST_F(Served, onlyTheConfiguredOriginMayRead) {
  struct {
    const char* configured;
    const char* origin;
    const char* allowed;
  } cases[] = {{"https://db-proxy:8443", "https://elsewhere", ""},
               {"https://db-proxy:8443", "https://db-proxy:8443", "https://db-proxy:8443"},
               {"*", "https://elsewhere", "*"}};
  for (const auto& c : cases) {
    auto server = serve(c.configured);
    const auto r = get(server->endpoint(), "/api/v1/info", {{"Origin", c.origin}});
    EXPECT_EQ(r[http::field::access_control_allow_origin], c.allowed) << c.configured;
  }
}

TEST_F(Served, logRecordsNameTheClient) {
  auto server = serve();
  get(server->endpoint(), "/api/v1/server/a", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}});
  get(server->endpoint(), "/api/v1/server/b", {{"X-Real-Ip", "192.168.7.7"}});
  get(server->endpoint(), "/api/v1/server/c");
  const std::string lines = log.contents();
  for (const char* record :
       {"no data for server server=a ip=10.0.0.1\n", "no data for server server=b ip=192.168.7.7\n",
        "no data for server server=c ip=127.0.0.1\n"}) {
    EXPECT_NE(lines.find(record), std::string::npos) << record << lines;
  }

  std::unique_ptr<TestServer> v6;
  {
    // Only where the machine has IPv6 loopback.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor probe(ioc);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback";
  }
  v6 = serve("*", {}, "[::1]:");
  get(v6->endpoint(), "/api/v1/server/d");
  EXPECT_NE(log.contents().find("no data for server server=d ip=[::1]\n"), std::string::npos);
}

TEST_F(Served, malformedRequestsGetA4xxAndTheConnectionCloses) {
  auto server = serve({}, {.bodyLimit = 1024});
  struct {
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /api/v1/info HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"POST /api/v1/info HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'b'),
       "HTTP/1.1 413 "},
      {"GET /api/v1/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /api/v1/info HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /api/v1/info HTTP/1.1\r\nHost: x\r\nContent-Length: -3\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    Client client(server->endpoint());
    boost::system::error_code ec;
    boost::asio::write(client.socket(), boost::asio::buffer(c.request), ec);
    EXPECT_TRUE(client.closedWithin(2s)) << c.request.substr(0, 40);
    EXPECT_TRUE(client.received().starts_with(c.statusLine))
        << c.request.substr(0, 40) << " -> " << client.received();
    EXPECT_NE(client.received().find("Connection: close"), std::string::npos);
  }
  // The server is still there.
  EXPECT_EQ(get(server->endpoint(), "/api/v1/info").result(), http::status::ok);
}

// No route takes a body: a small one is read and dropped, so that the
// connection goes on; none is kept for the handler.
TEST_F(Served, aSmallRequestBodyIsDroppedAndTheConnectionGoesOn) {
  auto server = serve();
  Client c(server->endpoint());
  const std::string chunked = "2000\r\n" + std::string(0x2000, 'c') + "\r\n0\r\n\r\n";
  c.send("GET /body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" +
         std::string("GET /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") +
         chunked + "GET /body HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 3; ++i) {
    const auto r = c.read();
    EXPECT_EQ(r.result(), http::status::ok) << i;
    EXPECT_EQ(r.body(), "body 0\n") << i;
    EXPECT_TRUE(r.keep_alive()) << i;
  }
}

// A declared body past the allowance is refused as soon as the headers are
// in; a chunked one is refused once it grows past it. Either way the
// connection closes.
TEST_F(Served, aLargeRequestBodyIsRefusedWithoutWaitingForIt) {
  auto server = serve();
  {
    Client c(server->endpoint());
    c.send("GET /body HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n");
    EXPECT_TRUE(c.closedWithin(2s));
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 413 ")) << c.received();
    EXPECT_NE(c.received().find("Connection: close"), std::string::npos);
    EXPECT_NE(c.received().find("\r\n\r\n413 Request Entity Too Large\n"), std::string::npos);
  }
  {
    Client c(server->endpoint());
    c.send("GET /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
    bool closed = false;
    // 16 KiB at a time until the server gives up, which must be well before
    // the client's 1 MiB.
    for (int i = 0; i < 64 && !closed; ++i) {
      boost::system::error_code ec;
      boost::asio::write(c.socket(), boost::asio::buffer(chunk), ec);
      closed = ec || c.closedWithin(20ms);
    }
    EXPECT_TRUE(closed || c.closedWithin(2s));
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 413 ")) << c.received();
  }
}

// A client that waits for 100 Continue before it sends its body is answered
// at once: with the final reply, since no body is wanted, or with the
// refusal of a body too large.
TEST_F(Served, expectContinueIsAnsweredWithoutWaitingForTheBody) {
  auto server = serve();
  struct {
    const char* body;
    const char* statusLine;
  } cases[] = {{"Content-Length: 10", "HTTP/1.1 200 "},
               {"Transfer-Encoding: chunked", "HTTP/1.1 200 "},
               {"Content-Length: 10000000", "HTTP/1.1 413 "}};
  for (const auto& k : cases) {
    Client c(server->endpoint());
    c.send(std::string("GET /body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n") + k.body +
           "\r\n\r\n");
    // The body never comes: the connection cannot be used again.
    EXPECT_TRUE(c.closedWithin(2s)) << k.body;
    EXPECT_TRUE(c.received().starts_with(k.statusLine)) << k.body << " -> " << c.received();
    EXPECT_NE(c.received().find("Connection: close"), std::string::npos) << k.body;
  }
}

// The status line a raw request gets; the connection is closed after it.
std::string statusLineOf(const tcp::endpoint& at, const std::string& request) {
  Client c(at);
  c.send(request);
  c.readUntil("\r\n", 2s);
  return c.received().substr(0, c.received().find("\r\n"));
}

// Behind an external URL, a page of another origin that reaches the daemon
// through a name rebound to it is refused: only the external host and
// loopback names may be asked for.
TEST_F(Served, behindAnExternalUrlOnlyItsHostAndLoopbackAreServed) {
  auto server = serve("https://db.example.com:8443", {.externalHost = "Db.Example.com:8443"});
  auto open = serve();
  struct {
    const char* host;
    const char* guarded;
  } cases[] = {
      {"db.example.com", "200 OK"},
      {"DB.EXAMPLE.COM:8443", "200 OK"},
      {"db.example.com:80", "200 OK"},
      {"localhost:8080", "200 OK"},
      {"app.localhost", "200 OK"},
      {"127.3.2.1:8080", "200 OK"},
      {"[::1]:8080", "200 OK"},
      {"rebound.example", "421 Misdirected Request"},
      {"db.example.com.evil", "421 Misdirected Request"},
      {"127.0.0.1.evil", "421 Misdirected Request"},
      {"128.0.0.1", "421 Misdirected Request"},
  };
  for (const auto& k : cases) {
    const std::string request =
        std::string("GET /api/v1/info HTTP/1.1\r\nHost: ") + k.host + "\r\n\r\n";
    EXPECT_EQ(statusLineOf(server->endpoint(), request), std::string("HTTP/1.1 ") + k.guarded)
        << k.host;
    EXPECT_EQ(statusLineOf(open->endpoint(), request), "HTTP/1.1 200 OK") << k.host;
  }
  Client c(server->endpoint());
  c.send("GET /api/v1/info HTTP/1.1\r\nHost: rebound.example\r\n\r\n");
  EXPECT_TRUE(c.closedWithin(2s));
  EXPECT_TRUE(c.received().ends_with("\r\n\r\n421 Misdirected Request\n")) << c.received();
  EXPECT_NE(c.received().find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(c.received().find("Connection: close"), std::string::npos);
}

TEST_F(Served, twoHostHeadersAreABadRequest) {
  auto guarded = serve("https://db.example.com", {.externalHost = "db.example.com"});
  auto open = serve();
  for (const auto& server : {guarded.get(), open.get()}) {
    EXPECT_EQ(statusLineOf(server->endpoint(),
                           "GET /api/v1/info HTTP/1.1\r\nHost: localhost\r\nHost: "
                           "rebound.example\r\n\r\n"),
              "HTTP/1.1 400 Bad Request");
  }
}

TEST_F(Served, aClientTricklingItsHeadersIsCutByTheReadTimeout) {
  auto server = serve({}, {.readTimeout = 400ms});
  Client c(server->endpoint());
  const auto start = std::chrono::steady_clock::now();
  c.send("GET /api/v1/info HTTP/1.1\r\n");
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    boost::system::error_code ec;
    boost::asio::write(c.socket(), boost::asio::buffer("X-A: b\r\n", 8), ec);
    closed = ec || c.closedWithin(50ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 1500ms);
  // A request had begun: the client is told why it is cut off.
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 408 Request Timeout\r\n")) << c.received();
  EXPECT_TRUE(c.received().ends_with("\r\n\r\n408 Request Timeout\n")) << c.received();
  EXPECT_NE(c.received().find("Connection: close"), std::string::npos);
}

TEST_F(Served, aBodyThatStopsShortGetsARequestTimeout) {
  auto server = serve({}, {.readTimeout = 300ms});
  Client c(server->endpoint());
  c.send("GET /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly this");
  EXPECT_TRUE(c.closedWithin(5s));
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 408 ")) << c.received();
}

// Idle time is the time between requests: a connection that never sends
// its first one is cut by the read time-out.
TEST_F(Served, aNewConnectionOwesItsFirstRequestWithinTheReadTimeout) {
  auto server = serve({}, {.readTimeout = 300ms, .idleTimeout = 30s});
  Client c(server->endpoint());
  EXPECT_TRUE(c.closedWithin(5s));
  EXPECT_EQ(c.received(), "");
}

// Whether a new connection's request is answered with the refusal, and the
// connection then closed by the server.
::testing::AssertionResult refusedWith503(Client& c) {
  c.send("GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n");
  if (!c.closedWithin(5s)) return ::testing::AssertionFailure() << "still open: " << c.received();
  const std::string& r = c.received();
  if (!r.starts_with("HTTP/1.1 503 Service Unavailable\r\n") ||
      r.find("\r\nRetry-After: 5\r\n") == std::string::npos ||
      r.find("\r\nContent-Type: text/plain; charset=utf-8\r\n") == std::string::npos ||
      r.find("\r\nConnection: close\r\n") == std::string::npos ||
      !r.ends_with("\r\n\r\n503 Service Unavailable\n"))
    return ::testing::AssertionFailure() << "received: " << r;
  return ::testing::AssertionSuccess();
}

size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until a connection from `from` is served again: the server frees a
// place only once it has seen the client leave.
bool servedAgain(const tcp::endpoint& server, const boost::asio::ip::address& from) {
  for (int i = 0; i < 100; ++i) {
    Client next(server, from);
    if (next.request(http::verb::get, "/api/v1/info").result() == http::status::ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// At the cap a newcomer takes the place of the connection that has waited
// longest for its next request; the others stay, and nothing is logged.
TEST_F(Served, atTheCapTheLongestIdleConnectionMakesRoom) {
  auto server = serve({}, {.maxConnections = 3, .addressShare = 1});
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(server->endpoint()));
    EXPECT_EQ(held.back()->request(http::verb::get, "/api/v1/info").result(), http::status::ok);
  }
  // The first asks again, so the second has now waited longest.
  EXPECT_EQ(held[0]->request(http::verb::get, "/api/v1/info").result(), http::status::ok);

  Client newcomer(server->endpoint());
  EXPECT_EQ(newcomer.request(http::verb::get, "/api/v1/info").result(), http::status::ok);
  EXPECT_TRUE(held[1]->closedWithin(2s));
  EXPECT_EQ(held[1]->received(), "");
  for (Client* c : {held[0].get(), &newcomer}) {
    EXPECT_EQ(c->request(http::verb::get, "/api/v1/info").result(), http::status::ok);
  }
  // Held[2], still open, has now waited longest: the next newcomer takes
  // its place.
  Client another(server->endpoint());
  EXPECT_EQ(another.request(http::verb::get, "/api/v1/info").result(), http::status::ok);
  EXPECT_TRUE(held[2]->closedWithin(2s));
  EXPECT_EQ(held[0]->request(http::verb::get, "/api/v1/info").result(), http::status::ok);
  EXPECT_EQ(log.contents().find("too many http connections"), std::string::npos) << log.contents();
}

// With no connection waiting between requests, newcomers are told to come
// back later, with one record for the burst, and the busy ones go on.
TEST_F(Served, atTheCapWithNoneIdleANewcomerIsAnswered503) {
  auto server = serve({}, {.maxConnections = 3, .addressShare = 1});
  Client midRequest(server->endpoint());
  EXPECT_EQ(midRequest.request(http::verb::get, "/api/v1/info").result(), http::status::ok);
  midRequest.send("GET /api/v1/info HTTP/1.1\r\nHo");
  Client firstRequest(server->endpoint());
  firstRequest.send("GET /api/v1/info HTTP/1.1\r\n");
  Client stream(server->endpoint());
  stream.send("GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(stream.readUntil("\r\n\r\n", 2s));
  // Time for the server to read the begun request.
  std::this_thread::sleep_for(200ms);

  for (int i = 0; i < 5; ++i) {
    Client extra(server->endpoint());
    EXPECT_TRUE(refusedWith503(extra)) << i;
  }
  ASSERT_TRUE(log.waitFor("too many http connections", 2s));
  const std::string lines = log.contents();
  EXPECT_EQ(occurrences(lines, "too many http connections, closing new ones"), 1u) << lines;
  EXPECT_NE(lines.find("limit=3 closed=1"), std::string::npos) << lines;

  midRequest.clearReceived();
  midRequest.send("st: x\r\n\r\n");
  EXPECT_EQ(midRequest.read().result(), http::status::ok);
  stream.close();
  EXPECT_TRUE(servedAgain(server->endpoint(), boost::asio::ip::make_address("127.0.0.1")));
}

// A refused client that neither reads nor leaves keeps its descriptor for
// the refusal's short deadline only, and only a few are answered at a time:
// the rest are closed at once.
TEST_F(Served, refusalsInFlightAreFewAndEndOnTheirOwn) {
  auto server = serve({}, {.maxConnections = 1, .addressShare = 1});
  Client busy(server->endpoint());
  busy.send("GET /api/v1/info HTTP/1.1\r\n");
  std::vector<std::unique_ptr<Client>> silent;
  for (size_t i = 0; i < refusalsInFlight + 2; ++i) {
    silent.push_back(std::make_unique<Client>(server->endpoint()));
  }
  for (size_t i = 0; i < silent.size(); ++i) {
    if (i < refusalsInFlight) {
      EXPECT_TRUE(silent[i]->readUntil("\r\n\r\n503 Service Unavailable\n", 2s)) << i;
    } else {
      EXPECT_TRUE(silent[i]->closedWithin(2s)) << i;
      EXPECT_EQ(silent[i]->received(), "") << i;
    }
  }
  bool answeredAgain = false;
  for (int i = 0; i < 50 && !answeredAgain; ++i) {
    std::this_thread::sleep_for(200ms);
    Client next(server->endpoint());
    answeredAgain = next.readUntil("503 Service Unavailable\n", 1s);
  }
  EXPECT_TRUE(answeredAgain);
}

// A server on four loops of its own, like the daemon's on a machine of four
// cores or more, where connections are never placed on the acceptor's loop;
// their loops can be held busy: connections are then let in while their
// sessions cannot start yet.
class OnHeldLoops {
 public:
  OnHeldLoops(std::shared_ptr<const Router> router, ServerOptions options)
      : server_(loops_, Cors(""), std::move(router), options) {
    std::shared_future<void> held = held_.get_future().share();
    for (size_t i = 0; i < loops_.size(); ++i) {
      auto& loop = loops_.next();
      if (&loop != &loops_.first()) boost::asio::post(loop, [held] { held.wait(); });
    }
    runner_ = std::jthread([this] { loops_.run(); });
    auto started =
        boost::asio::co_spawn(loops_.first(), server_.Start("127.0.0.1:"), boost::asio::use_future)
            .get();
    EXPECT_TRUE(started.has_value()) << started.error().message;
  }
  ~OnHeldLoops() {
    release();
    if (!stopped_) stop().get();
    loops_.stop();
  }

  tcp::endpoint endpoint() const { return server_.localEndpoint(); }
  void release() {
    if (!released_) held_.set_value();
    released_ = true;
  }
  std::future<void> stop() {
    stopped_ = true;
    return boost::asio::co_spawn(loops_.first(), server_.Stop(), boost::asio::use_future);
  }

 private:
  io::Loops loops_{4};
  webServer server_;
  std::promise<void> held_;
  bool released_ = false;
  bool stopped_ = false;
  std::jthread runner_;
};

// Connections that arrive while their loops are busy count against the cap,
// and against their address's share, as they are let in, before their
// sessions start: exactly that many are served, the rest refused.
TEST_F(Served, aBurstOfNewcomersIsHeldToTheCap) {
  struct Case {
    ServerOptions options;
    size_t served;
  };
  const Case cases[] = {
      {{.maxConnections = 5, .addressShare = 1}, 5},
      {{.maxConnections = 20, .addressShare = 0.25}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.maxConnections);
    OnHeldLoops server(router, c.options);
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < 40; ++i) burst.push_back(std::make_unique<Client>(server.endpoint()));
    // Time for the acceptor to take them all.
    std::this_thread::sleep_for(300ms);
    server.release();
    std::vector<Client*> served;
    for (auto& client : burst) {
      if (!client->closedWithin(300ms)) served.push_back(client.get());
    }
    ASSERT_EQ(served.size(), c.served);
    for (Client* client : served) {
      EXPECT_EQ(client->received(), "");
      EXPECT_EQ(client->request(http::verb::get, "/api/v1/info").result(), http::status::ok);
    }
  }
}

// Stop waits for connections let in whose sessions have not started, and
// those close unserved.
TEST_F(Served, stopWaitsForConnectionsNotYetStarted) {
  OnHeldLoops server(router, {});
  Client first(server.endpoint());
  Client second(server.endpoint());
  std::this_thread::sleep_for(200ms);
  auto stopped = server.stop();
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  server.release();
  EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready);
  for (Client* c : {&first, &second}) {
    EXPECT_TRUE(c->closedWithin(1s));
    EXPECT_EQ(c->received(), "");
  }
}

// One address may hold its share of the cap and no more, even with room
// left; another address is still served.
TEST_F(Served, oneAddressHoldsItsShareAndAnotherIsStillServed) {
  auto server = serve({}, {.maxConnections = 4, .addressShare = 0.5});
  const auto first = boost::asio::ip::make_address("127.0.0.1");
  const auto second = boost::asio::ip::make_address("127.0.0.2");
  auto a1 = std::make_unique<Client>(server->endpoint(), first);
  Client a2(server->endpoint(), first);
  EXPECT_EQ(a1->request(http::verb::get, "/api/v1/info").result(), http::status::ok);
  a2.send("GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(a2.readUntil("\r\n\r\n", 2s));
  for (int i = 0; i < 3; ++i) {
    Client a3(server->endpoint(), first);
    EXPECT_TRUE(refusedWith503(a3)) << i;
  }
  Client b1(server->endpoint(), second);
  Client b2(server->endpoint(), second);
  EXPECT_EQ(b1.request(http::verb::get, "/api/v1/info").result(), http::status::ok);
  EXPECT_EQ(b2.request(http::verb::get, "/api/v1/info").result(), http::status::ok);
  EXPECT_EQ(a1->request(http::verb::get, "/api/v1/info").result(), http::status::ok);

  ASSERT_TRUE(log.waitFor("too many http connections from one address", 2s));
  const std::string lines = log.contents();
  EXPECT_EQ(occurrences(lines, "too many http connections"), 1u) << lines;
  EXPECT_NE(lines.find("limit=2 closed=1 ip=127.0.0.1"), std::string::npos) << lines;
  // A place the address gives up is its own again.
  a1.reset();
  EXPECT_TRUE(servedAgain(server->endpoint(), first));
}

TEST(ConnectionCap, keepsTwoDescriptorsPerServerAndThreePerLoop) {
  EXPECT_EQ(connectionCap(65536, 500, 8), 65536u - 1000 - 24 - refusalReserve - 64);
  EXPECT_EQ(connectionCap(1024, 10, 2), 1024u - 20 - 6 - refusalReserve - 64);
  // A limit that cannot even hold the reserve still takes a few clients.
  EXPECT_EQ(connectionCap(100, 500, 2), 16u);
}

TEST(ConnectionCap, anAddressGetsItsShareAndAtLeastOne) {
  const struct {
    size_t cap;
    double share;
    size_t expected;
  } cases[] = {{905, 0.25, 226}, {4, 0.5, 2}, {3, 0.25, 1}, {10, 1, 10}, {10, 2, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(addressCap(c.cap, c.share), c.expected) << c.cap << " " << c.share;
  }
}

TEST_F(Served, keepsConnectionsAliveUntilTheIdleTimeout) {
  auto server = serve({}, {.idleTimeout = 300ms});
  Client c(server->endpoint());
  // Two requests in one write are answered in order.
  c.send(
      "GET /api/v1/server/nosuch HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().result(), http::status::not_found);
  EXPECT_EQ(c.read().result(), http::status::ok);
  const auto start = std::chrono::steady_clock::now();
  c.clearReceived();
  EXPECT_TRUE(c.closedWithin(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(c.received(), "");  // no request had begun
}

TEST_F(Served, startReportsAddressesThatCannotBeBound) {
  boost::asio::io_context ioc;
  webServer bad(ioc, Cors("*"), router);
  auto result = boost::asio::co_spawn(ioc, bad.Start(":99999"), boost::asio::use_future);
  ioc.run();
  auto s = result.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "listen tcp: address 99999: invalid port");

  auto first = serve();
  const std::string taken = "127.0.0.1:" + std::to_string(first->endpoint().port());
  webServer second(ioc, Cors("*"), router);
  ioc.restart();
  result = boost::asio::co_spawn(ioc, second.Start(taken), boost::asio::use_future);
  ioc.run();
  s = result.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "listen tcp " + taken + ": bind: address already in use");
}

// The bytes of a chunked body, decoded; stops at an incomplete chunk.
std::string unchunk(std::string_view raw, bool* last = nullptr) {
  std::string out;
  if (last) *last = false;
  for (;;) {
    const size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) break;
    const size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    if (size == 0) {
      if (last) *last = raw.substr(eol) == "\r\n\r\n";
      break;
    }
    if (raw.size() < eol + 2 + size + 2) break;
    out.append(raw.substr(eol + 2, size));
    raw.remove_prefix(eol + 2 + size + 2);
  }
  return out;
}

std::string bodyOf(const std::string& received, bool* last = nullptr) {
  const size_t end = received.find("\r\n\r\n");
  return end == std::string::npos ? "" : unchunk(std::string_view(received).substr(end + 4), last);
}

class Stream : public Served {
 protected:
  void open(Client& c) {
    c.send("GET /api/v1/events HTTP/1.1\r\nHost: x\r\nOrigin: http://a\r\n\r\n");
    ASSERT_TRUE(c.readUntil("retry: 3000\n\n\r\n", 2s)) << c.received();
  }
  void waitForSubscribers(size_t n) {
    for (int i = 0; i < 200 && bus->subscribers() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(bus->subscribers(), n);
  }
  // A server whose writes may take a minute, so that only the bound on what
  // waits for a reader can end its stream.
  std::unique_ptr<TestServer> serveWithLongWrites() {
    auto r = std::make_shared<Router>();
    shell::configType cfg;
    EXPECT_TRUE(
        registerApiRoutes("", *r, cfg, table, bus, {.keepAlive = 60s, .writeTimeout = 60s}));
    return std::make_unique<TestServer>(r, "*", ServerOptions{}, "127.0.0.1:");
  }
  // How the stream's connection ends for a client that reads everything
  // it was sent: eof after an orderly close, connection_reset after a reset.
  static boost::system::error_code readToEnd(tcp::socket& s, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char bytes[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{s.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return boost::asio::error::timed_out;
      }
      boost::system::error_code ec;
      s.read_some(boost::asio::buffer(bytes), ec);
      if (ec) return ec;
    }
  }
  static size_t countOf(std::string_view text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
      ++n;
    }
    return n;
  }
  // An event stream read through a receive buffer of `bytes`.
  static tcp::socket openNarrowStream(boost::asio::io_context& ioc, const tcp::endpoint& at,
                                      int bytes) {
    tcp::socket s(ioc);
    s.open(tcp::v4());
    s.set_option(boost::asio::socket_base::receive_buffer_size(bytes));
    s.connect(at);
    boost::asio::write(
        s, boost::asio::buffer(std::string_view("GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n")));
    return s;
  }
};

TEST_F(Stream, wireForm) {
  auto server = serve();
  Client c(server->endpoint());
  open(c);
  const std::string& got = c.received();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  for (const char* header :
       {"\r\nContent-Type: text/event-stream\r\n", "\r\nCache-Control: no-cache\r\n",
        "\r\nConnection: keep-alive\r\n", "\r\nX-Accel-Buffering: no\r\n",
        "\r\nTransfer-Encoding: chunked\r\n", "\r\nAccess-Control-Allow-Origin: *\r\n"}) {
    EXPECT_NE(got.find(header), std::string::npos) << header;
  }
  EXPECT_EQ(bodyOf(got), "retry: 3000\n\n");

  waitForSubscribers(1);
  ASSERT_TRUE(emitSseEvent(*bus, {{"server", "db1"}, {"type", "server_data_updated"}}));
  ASSERT_TRUE(emitSseEvent(*bus, {{"server", "db2"}, {"type", "server_data_updated"}}));
  ASSERT_TRUE(c.readUntil("db2", 2s));
  ASSERT_TRUE(c.readUntil(": keep-alive\n", 2s));
  // Each event and comment is a chunk of its own.
  const auto chunk = [](std::string_view text) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    return size + std::string(text) + "\r\n";
  };
  const std::string& raw = c.received();
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4),
            chunk("retry: 3000\n\n") +
                chunk("data: {\"server\":\"db1\",\"type\":\"server_data_updated\"}\n\n") +
                chunk("data: {\"server\":\"db2\",\"type\":\"server_data_updated\"}\n\n") +
                chunk(": keep-alive\n"));
}

// HTTP/1.0 has no chunks: the events follow the headers as they are, and
// the stream ends with the connection.
TEST_F(Stream, wireFormOfHttp10) {
  auto server = serve();
  Client c(server->endpoint());
  c.send("GET /api/v1/events HTTP/1.0\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.readUntil("retry: 3000\n\n", 2s)) << c.received();
  waitForSubscribers(1);
  ASSERT_TRUE(emitSseEvent(*bus, {{"server", "db1"}, {"type", "server_data_updated"}}));
  ASSERT_TRUE(emitSseEvent(*bus, {{"server", "db2"}, {"type", "server_data_updated"}}));
  ASSERT_TRUE(c.readUntil("db2\",\"type\":\"server_data_updated\"}\n\n", 2s)) << c.received();
  const std::string& got = c.received();
  EXPECT_TRUE(got.starts_with("HTTP/1.0 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4),
            "retry: 3000\n\n"
            "data: {\"server\":\"db1\",\"type\":\"server_data_updated\"}\n\n"
            "data: {\"server\":\"db2\",\"type\":\"server_data_updated\"}\n\n");
}

TEST_F(Stream, headAnswersTheHeadersOnly) {
  auto server = serve();
  const auto r = testing::fetch(server->endpoint(), http::verb::head, "/api/v1/events");
  EXPECT_EQ(r.result(), http::status::ok);
  EXPECT_EQ(r[http::field::content_type], "text/event-stream");
  EXPECT_EQ(bus->subscribers(), 0u);
}

TEST_F(Stream, aClientThatLeavesIsUnsubscribedAtOnce) {
  auto server = serve();
  Client c(server->endpoint());
  open(c);
  waitForSubscribers(1);
  c.close();
  // No publication needed to notice.
  waitForSubscribers(0);
  bus->publish("{}");
  EXPECT_EQ(log.contents().find("sse event write error"), std::string::npos);
}

// A client that sends bytes after its request and then leaves is noticed
// at once too; what it sends is ignored while it stays.
TEST_F(Stream, aClientThatSendsBytesAndLeavesIsUnsubscribedAtOnce) {
  auto server = serve();
  Client c(server->endpoint());
  open(c);
  waitForSubscribers(1);
  c.send("GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(emitSseEvent(*bus, {{"server", "db1"}, {"type", "server_data_updated"}}));
  ASSERT_TRUE(c.readUntil("db1", 2s)) << c.received();
  EXPECT_EQ(bus->subscribers(), 1u);
  c.send("more");
  c.close();
  waitForSubscribers(0);
}

// A reader that keeps its writes alive by reading a trickle falls ever
// further behind: it is ended, one warning names it, and the healthy
// stream beside it misses nothing. Publishers never wait for either.
TEST_F(Stream, aReaderFarBehindIsEndedWhileTheOthersGetEverything) {
  auto server = serveWithLongWrites();
  boost::asio::io_context ioc;
  tcp::socket slow = openNarrowStream(ioc, server->endpoint(), 1024);
  Client healthy(server->endpoint());
  open(healthy);
  waitForSubscribers(2);

  // 50 servers publishing every 100 ms; events of 1 KB fill the slow
  // client's small window at once.
  std::atomic<bool> stop{false};
  std::atomic<int> published{0};
  std::jthread publisher([&] {
    const std::string filler(1000, 'x');
    while (!stop) {
      for (int i = 0; i < 50; ++i) {
        bus->publish("{\"n\":" + std::to_string(published++) + ",\"f\":\"" + filler + "\"}");
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::jthread trickle([&] {
    char bytes[16];
    while (!stop) {
      boost::system::error_code ec;
      if (slow.available(ec) > 0) slow.read_some(boost::asio::buffer(bytes), ec);
      if (ec) return;
      for (int i = 0; i < 39 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // The healthy client reads all along, on its own thread, until it has
  // the last event (whose number is known once publishing stops).
  std::atomic<int> last{-1};
  std::atomic<bool> giveUp{false};
  std::jthread reader([&] {
    size_t searched = 0;
    while (!giveUp) {
      healthy.readSome(100ms);
      const int n = last;
      if (n < 0) continue;
      const std::string marker = "{\"n\":" + std::to_string(n) + ",";
      if (healthy.received().find(marker, searched) != std::string::npos) return;
      const size_t size = healthy.received().size();
      searched = size > marker.size() ? size - marker.size() : 0;
    }
  });
  const bool ended = log.waitFor("sse stream closed, client too slow", 30s);
  stop = true;
  publisher.join();
  trickle.join();
  last = published - 1;
  const std::string lastMarker = "{\"n\":" + std::to_string(last) + ",";
  std::jthread timeout([&] {
    for (int i = 0; i < 100 && !giveUp; ++i) std::this_thread::sleep_for(100ms);
    giveUp = true;
  });
  reader.join();
  giveUp = true;
  timeout.join();
  ASSERT_TRUE(ended) << "subscribers " << bus->subscribers() << " published " << published
                     << " healthy got " << healthy.received().size() << "\n"
                     << log.contents().substr(0, 2000);
  waitForSubscribers(1);
  EXPECT_NE(log.contents().find("ip=127.0.0.1"), std::string::npos);
  ASSERT_NE(healthy.received().find(lastMarker), std::string::npos);
  // Every event, in order, once.
  size_t at = 0;
  for (int n = 0; n <= last.load(); ++n) {
    at = healthy.received().find("data: {\"n\":" + std::to_string(n) + ",", at);
    ASSERT_NE(at, std::string::npos) << n;
  }
  slow.close();
}

// The kernel would grow a stalled reader's send buffer to megabytes and take
// everything written, so the queue bound would never see it: a megabyte of
// events must be enough to end such a stream.
TEST_F(Stream, aStalledReaderCannotHideInTheKernelsBuffers) {
  auto server = serveWithLongWrites();
  boost::asio::io_context ioc;
  tcp::socket stalled = openNarrowStream(ioc, server->endpoint(), 4096);
  waitForSubscribers(1);
  const std::string event(1000, 'x');
  for (int i = 0; i < 1000; ++i) bus->publish(event);
  // Later events let the bus see how old the oldest waiting one is.
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    bus->publish(event);
    ended = log.waitFor("sse stream closed, client too slow", 50ms);
  }
  EXPECT_TRUE(ended) << log.contents().substr(0, 2000);
  waitForSubscribers(0);
}

TEST_F(Stream, aStalledClientEndsItsStreamOnce) {
  auto server = serve();
  Client c(server->endpoint());
  open(c);
  waitForSubscribers(1);
  // The client reads nothing more; big events fill every buffer until a
  // write misses its deadline.
  for (int i = 0; i < 200; ++i) bus->publish(std::string(64 * 1024, 'x'));
  ASSERT_TRUE(log.waitFor("sse event write error", 5s));
  waitForSubscribers(0);
  for (int i = 0; i < 10; ++i) bus->publish("{}");
  const std::string lines = log.contents();
  const size_t first = lines.find("sse event write error");
  EXPECT_NE(lines.find("ip=127.0.0.1", first), std::string::npos);
  // One record for the stream, none for the events that were queued for it.
  EXPECT_EQ(countOf(lines, "sse event write error"), 1u) << lines.substr(0, 2000);
}

// A stream that the server ends because its reader stalled is reset: the
// reader learns that it ended, and the bytes it never took are dropped
// instead of held behind an orderly close.
TEST_F(Stream, aStalledReaderIsReset) {
  struct Case {
    const char* name;
    bool longWrites;  // only the bound on waiting events can end the stream
    std::chrono::microseconds pause;
    std::string_view record;
  };
  const Case cases[] = {
      {"a write misses its deadline", false, 1ms, " sse event write error "},
      {"too far behind", true, 0us, " sse stream closed, client too slow "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = countOf(log.contents(), c.record);
    auto server = c.longWrites ? serveWithLongWrites() : serve();
    boost::asio::io_context ioc;
    tcp::socket stalled = openNarrowStream(ioc, server->endpoint(), 4096);
    waitForSubscribers(1);
    const std::string event(1000, 'x');
    const auto ended = [&] { return countOf(log.contents(), c.record) > before; };
    for (int i = 0; i < 20000 && !(i % 100 == 0 && ended()); ++i) {
      bus->publish(event);
      std::this_thread::sleep_for(c.pause);
    }
    for (int i = 0; i < 100 && !ended(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(ended()) << log.contents().substr(0, 2000);
    EXPECT_EQ(readToEnd(stalled, 10s), boost::asio::error::connection_reset);
    waitForSubscribers(0);
    EXPECT_EQ(countOf(log.contents(), c.record), before + 1) << log.contents().substr(0, 2000);
  }
}

// A client that leaves ends its stream with the usual close, even with
// bytes it has not read yet; so does a server that stops.
TEST_F(Stream, streamsEndedNormallyCloseInOrder) {
  auto server = serveWithLongWrites();
  boost::asio::io_context ioc;
  tcp::socket left = openNarrowStream(ioc, server->endpoint(), 4096);
  waitForSubscribers(1);
  // More than the client's window: the rest waits in the server's buffers.
  for (int i = 0; i < 50; ++i) bus->publish(std::string(1000, 'x'));
  std::this_thread::sleep_for(100ms);
  left.shutdown(tcp::socket::shutdown_send);
  waitForSubscribers(0);
  EXPECT_EQ(readToEnd(left, 10s), boost::asio::error::eof);

  Client d(server->endpoint());
  open(d);
  waitForSubscribers(1);
  server->stop();
  EXPECT_EQ(readToEnd(d.socket(), 5s), boost::asio::error::eof);
}

TEST_F(Stream, stopEndsEveryOpenStreamPromptly) {
  auto server = serve();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(server->endpoint()));
    open(*clients.back());
  }
  waitForSubscribers(3);
  EXPECT_LT(server->stop(), 1s);
  EXPECT_TRUE(log.waitFor("INFO src/web/server/server.cpp", 1s));
  EXPECT_NE(log.contents().find(" http server shutdown\n"), std::string::npos) << log.contents();
  for (auto& c : clients) {
    EXPECT_TRUE(c->closedWithin(1s));
    bool last = false;
    bodyOf(c->received(), &last);
    EXPECT_TRUE(last) << c->received();
  }
  EXPECT_EQ(bus->subscribers(), 0u);
}

TEST_F(Served, stopGivesUpOnRequestsThatDoNotFinish) {
  auto server = serve({}, {.shutdownTimeout = 300ms});
  Client idle(server->endpoint());
  Client stuck(server->endpoint());
  stuck.send("GET /api/v1/info HTTP/1.1\r\n");  // and never the rest
  std::this_thread::sleep_for(50ms);
  const auto took = server->stop();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_NE(log.contents().find(
                " http server graceful shutdown failed error=\"context deadline exceeded\"\n"),
            std::string::npos)
      << log.contents();
  EXPECT_TRUE(idle.closedWithin(1s));
  EXPECT_TRUE(stuck.closedWithin(1s));
}

}  // namespace
}  // namespace skerry::web
