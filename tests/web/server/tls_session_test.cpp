// The server over TLS: requests, keep-alive and the event stream go through
// TLS as over TCP, under the same time-outs, slow-reader rules and stop.
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "shell/config.hpp"
#include "shell/temp_dir.hpp"
#include "support/test_certs.hpp"
#include "web/api/api.hpp"
#include "web/http_client.hpp"
#include "web/server/server.hpp"
#include "web/server/tls_contexts.hpp"
#include "web/test_server.hpp"

namespace skerry::web {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A client over TLS that trusts the test authority; each read waits at most
// its time-out.
class TlsClient {
 public:
  TlsClient(const tcp::endpoint& at, const std::string& ca, int receiveBuffer = 0)
      : ctx_(ssl::context::tls_client), s_(ioc_, ctx_) {
    ctx_.load_verify_file(ca);
    s_.set_verify_mode(ssl::verify_peer);
    s_.lowest_layer().open(tcp::v4());
    if (receiveBuffer > 0)
      s_.lowest_layer().set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    s_.lowest_layer().connect(at);
    s_.handshake(ssl::stream_base::client, ec_);
  }

  bool ready() const { return !ec_; }
  void send(std::string_view bytes) { asio::write(s_, asio::buffer(bytes), ec_); }

  // Reads until `text` has arrived, the connection ends, or the time passes.
  bool readUntil(std::string_view text, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.find(text) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }
  // Whether the server ends the connection within the time.
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(deadline)) {
    }
    return ended_;
  }
  const std::string& received() const { return received_; }
  void clearReceived() { received_.clear(); }
  tcp::socket& socket() { return s_.next_layer(); }

 private:
  // False when nothing more came in time or the connection ended.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    char buf[16384];
    bool done = false;
    s_.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      done = true;
      received_.append(buf, n);
      if (ec) ended_ = true;
    });
    ioc_.restart();
    ioc_.run_until(deadline);
    if (!done) {
      s_.lowest_layer().cancel();
      ioc_.restart();
      ioc_.run();
      ended_ = false;
      return false;
    }
    return !ended_;
  }

  asio::io_context ioc_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> s_;
  boost::system::error_code ec_;
  std::string received_;
  bool ended_ = false;
};

class Tls : public ::testing::Test {
 protected:
  Tls() {
    shell::configType cfg;
    cfg.Server.push_back({.Name = "db1", .ConnStr = "host=x", .Tags = {}});
    auto d = std::make_shared<model::serverData>();
    d->Name = "db1";
    table.set("db1", d);
    auto r = std::make_shared<Router>();
    EXPECT_TRUE(registerApiRoutes("", *r, cfg, table, bus, timing));
    router = r;
    const auto pair = ca.server("server");
    auto contexts = TlsContexts::make({.TLSCertFile = pair.cert, .TLSKeyFile = pair.key});
    EXPECT_TRUE(contexts) << contexts.error().message;
    tls = *contexts;
  }

  std::unique_ptr<testing::TestServer> serve(ServerOptions options = {}) {
    options.tls = tls;
    return std::make_unique<testing::TestServer>(router, "*", options);
  }
  void waitForSubscribers(size_t n) {
    for (int i = 0; i < 300 && bus->subscribers() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(bus->subscribers(), n);
  }
  size_t countOf(std::string_view part) {
    const std::string text = log.contents();
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  testing::LogFile log;
  ::skerry::testing::TempDir dir;
  ::skerry::testing::TestCA ca{dir.path()};
  model::SnapshotTable table;
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  StreamTiming timing{.keepAlive = 500ms, .writeTimeout = 200ms};
  std::shared_ptr<const Router> router;
  std::shared_ptr<TlsContexts> tls;
};

constexpr std::string_view infoRequest = "GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view streamRequest = "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(Tls, keepsConnectionsAliveUntilTheIdleTimeout) {
  auto server = serve({.idleTimeout = 300ms});
  TlsClient c(server->endpoint(), ca.cert());
  ASSERT_TRUE(c.ready());
  for (int i = 0; i < 3; ++i) {
    c.clearReceived();
    c.send(infoRequest);
    ASSERT_TRUE(c.readUntil("}}\n")) << c.received();
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 200 OK\r\n")) << c.received();
  }
  c.clearReceived();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedWithin(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(c.received(), "");
}

// The handshake is owed within the read time-out, like a first request;
// a request begun over TLS and not finished gets 408 through TLS.
TEST_F(Tls, theReadTimeoutCoversTheHandshakeAndTheRequest) {
  auto server = serve({.readTimeout = 300ms, .idleTimeout = 30s});
  for (const std::string_view sent : {std::string_view(), std::string_view("\x16\x03\x01", 3)}) {
    testing::Client raw(server->endpoint());
    if (!sent.empty()) raw.send(sent);
    EXPECT_TRUE(raw.closedWithin(3s)) << sent.size();
    EXPECT_EQ(raw.received(), "");
  }
  TlsClient c(server->endpoint(), ca.cert());
  ASSERT_TRUE(c.ready());
  c.send("GET /api/v1/info HTTP/1.1\r\n");
  EXPECT_TRUE(c.closedWithin(3s));
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 408 Request Timeout\r\n")) << c.received();
}

// What reaches the parser through TLS is what arrives over TCP: the same
// bytes get the same answers.
TEST_F(Tls, requestsGetTheSameAnswersAsOverTcp) {
  auto secure = serve();
  auto plain = std::make_unique<testing::TestServer>(router);
  const std::string requests[] = {
      "GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/v1/info HTTP/1.1\r\n\r\n",
      "GET /api/v1/info HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
      "DELETE /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /nowhere HTTP/1.0\r\n\r\n",
      "GET /api/v1/info HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
      "GET /api/v1/info HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n",
      "BREW / HTCPCP/1.0\r\n\r\n",
      "GET /api/v1/info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  // The status line and the headers but Date, and but nosniff, which every reply over TLS
  // carries among the headers of a door.
  const auto shape = [](std::string reply) {
    for (const char* header : {"\r\nDate: ", "\r\nX-Content-Type-Options: "}) {
      const size_t at = reply.find(header);
      if (at != std::string::npos) reply.erase(at, reply.find("\r\n", at + 2) - at);
    }
    return reply;
  };
  for (const std::string& request : requests) {
    testing::Client overTcp(plain->endpoint());
    overTcp.send(request);
    overTcp.closedWithin(500ms);
    TlsClient overTls(secure->endpoint(), ca.cert());
    ASSERT_TRUE(overTls.ready());
    overTls.send(request);
    overTls.closedWithin(500ms);
    EXPECT_FALSE(overTcp.received().empty()) << request.substr(0, 60);
    EXPECT_EQ(shape(overTls.received()), shape(overTcp.received())) << request.substr(0, 60);
  }
}

TEST_F(Tls, theEventStreamDeliversAndNoticesAClientThatLeaves) {
  auto server = serve();
  TlsClient c(server->endpoint(), ca.cert());
  ASSERT_TRUE(c.ready());
  c.send(streamRequest);
  ASSERT_TRUE(c.readUntil("retry: 3000\n\n\r\n")) << c.received();
  waitForSubscribers(1);
  ASSERT_TRUE(emitSseEvent(*bus, {{"server", "db1"}, {"type", "server_data_updated"}}));
  ASSERT_TRUE(c.readUntil("\"db1\"")) << c.received();
  // What the client sends meanwhile is dropped; the stream goes on.
  c.send(infoRequest);
  ASSERT_TRUE(emitSseEvent(*bus, {{"server", "db2"}, {"type", "server_data_updated"}}));
  ASSERT_TRUE(c.readUntil("\"db2\"")) << c.received();
  ASSERT_TRUE(c.readUntil(": keep-alive\n", 2s));
  EXPECT_EQ(c.received().find("HTTP/1.1 200 OK", 10), std::string::npos);
  EXPECT_EQ(bus->subscribers(), 1u);
  c.socket().close();
  waitForSubscribers(0);
}

TEST_F(Tls, stopEndsAStreamWithItsLastChunk) {
  auto server = serve();
  TlsClient c(server->endpoint(), ca.cert());
  ASSERT_TRUE(c.ready());
  c.send(streamRequest);
  ASSERT_TRUE(c.readUntil("retry: 3000\n\n\r\n")) << c.received();
  waitForSubscribers(1);
  EXPECT_LT(server->stop(), 1s);
  EXPECT_TRUE(c.closedWithin(2s));
  EXPECT_TRUE(c.received().ends_with("\r\n0\r\n\r\n")) << c.received();
}

// A reader that takes nothing is ended by the write time-out, over TLS as
// over TCP, and the server goes on.
TEST_F(Tls, aStalledReaderIsEnded) {
  auto server = serve();
  TlsClient stalled(server->endpoint(), ca.cert(), 4096);
  ASSERT_TRUE(stalled.ready());
  stalled.send(streamRequest);
  waitForSubscribers(1);
  const std::string event(1000, 'x');
  for (int i = 0; i < 20000 && countOf(" sse event write error ") == 0; ++i) {
    bus->publish(event);
    std::this_thread::sleep_for(1ms);
  }
  waitForSubscribers(0);
  EXPECT_EQ(countOf(" sse event write error "), 1u) << log.contents().substr(0, 2000);
  TlsClient next(server->endpoint(), ca.cert());
  ASSERT_TRUE(next.ready());
  next.send(infoRequest);
  EXPECT_TRUE(next.readUntil("}}\n")) << next.received();
}

// At the cap, with no connection idle, a newcomer is told 503 over TLS;
// at the cap with one idle, the newcomer takes its place.
TEST_F(Tls, theConnectionCapHolds) {
  auto server = serve({.maxConnections = 1, .addressShare = 1});
  TlsClient idle(server->endpoint(), ca.cert());
  ASSERT_TRUE(idle.ready());
  idle.send(infoRequest);
  ASSERT_TRUE(idle.readUntil("}}\n")) << idle.received();
  TlsClient busy(server->endpoint(), ca.cert());
  ASSERT_TRUE(busy.ready());
  EXPECT_TRUE(idle.closedWithin(10s));
  busy.send(streamRequest);
  ASSERT_TRUE(busy.readUntil("retry: 3000\n\n\r\n")) << busy.received();

  TlsClient refused(server->endpoint(), ca.cert());
  ASSERT_TRUE(refused.ready());
  EXPECT_TRUE(refused.closedWithin(10s));
  EXPECT_TRUE(refused.received().starts_with("HTTP/1.1 503 Service Unavailable\r\n"))
      << refused.received();
  EXPECT_NE(refused.received().find("\r\nRetry-After: 5\r\n"), std::string::npos);
}

}  // namespace
}  // namespace skerry::web
