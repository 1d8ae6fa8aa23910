// The TLS stream against a client that cuts its records as it likes:
// whatever the segments, the bytes arrive; the end of the connection is
// eof only after close_notify; writes of any size and shape arrive whole.
#include "web/http/tls_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "shell/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace skerry::web {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// A client on a blocking socket that encrypts into memory, so that the
// test decides how its records reach the server.
class RecordClient {
 public:
  RecordClient(const tcp::endpoint& at, const std::string& ca, int receiveBuffer = 0)
      : socket_(ioc_), ctx_(SSL_CTX_new(TLS_client_method())) {
    socket_.open(tcp::v4());
    if (receiveBuffer > 0)
      socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    socket_.connect(at);
    socket_.set_option(tcp::no_delay(true));
    // A server that fails the test must not hang it.
    const timeval wait{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      send(drain());
      if (r == 1) break;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !pull()) return;
    }
    ready_ = true;
  }
  ~RecordClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  bool ready() const { return ready_; }
  // The records that carry `plain`.
  std::string seal(std::string_view plain) {
    SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
    return drain();
  }
  std::string closeNotify() {
    SSL_shutdown(ssl_);
    return drain();
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void endSending() { socket_.shutdown(tcp::socket::shutdown_send); }

  // Reads until `n` bytes have come or the connection ends.
  std::string receive(size_t n) {
    std::string got;
    char buf[16384];
    while (got.size() < n) {
      const int r = SSL_read(ssl_, buf, sizeof buf);
      if (r > 0) {
        got.append(buf, static_cast<size_t>(r));
        continue;
      }
      const int error = SSL_get_error(ssl_, r);
      closeNotified_ = error == SSL_ERROR_ZERO_RETURN;
      if (error != SSL_ERROR_WANT_READ || !pull()) break;
    }
    return got;
  }
  bool closeNotified() const { return closeNotified_; }

 private:
  std::string drain() {
    std::string bytes;
    char buf[16384];
    for (int n; (n = BIO_read(out_, buf, sizeof buf)) > 0;)
      bytes.append(buf, static_cast<size_t>(n));
    return bytes;
  }
  bool pull() {
    char buf[16384];
    const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(in_, buf, static_cast<int>(n));
    return true;
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool ready_ = false;
  bool closeNotified_ = false;
};

// One connection's server side on a loop of its own: the handshake, then
// `body` over the stream.
class Server {
 public:
  using Body = std::function<asio::awaitable<void>(TlsStream&)>;

  Server(ssl::context& context, Body body) {
    asio::co_spawn(
        ioc_,
        [this, &context, body = std::move(body)]() -> asio::awaitable<void> {
          auto [aec, socket] = co_await acceptor_.async_accept(tuple);
          if (aec) co_return;
          beast::tcp_stream stream(std::move(socket));
          stream.expires_after(10s);
          TlsStream tls(stream, context);
          auto [ec] = co_await tls.async_handshake(tuple);
          handshake = ec;
          if (!ec) co_await body(tls);
          tls.notifyClose();
          stream.close();
        },
        asio::detached);
    loop_ = std::thread([this] { ioc_.run(); });
  }
  ~Server() { finish(); }
  void finish() {
    if (loop_.joinable()) loop_.join();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  beast::error_code handshake;

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, {asio::ip::address_v4::loopback(), 0}};
  std::thread loop_;
};

// Reads into a small buffer until the stream ends, so that a record is
// taken in several reads.
Server::Body readAll(std::string& got, beast::error_code& end) {
  return [&](TlsStream& tls) -> asio::awaitable<void> {
    char buf[10];
    for (;;) {
      auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), tuple);
      got.append(buf, n);
      if (ec) {
        end = ec;
        co_return;
      }
    }
  };
}

class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() {
    const auto pair = ca.server("server");
    context.use_certificate_chain_file(pair.cert);
    context.use_private_key_file(pair.key, ssl::context::pem);
    SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }

  ::skerry::testing::TempDir dir;
  ::skerry::testing::TestCA ca{dir.path()};
  ssl::context context{ssl::context::tls_server};
};

TEST_F(TlsStreamTest, readsWhatArrivesHoweverTheRecordsAreCut) {
  const std::string first = "GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string second(5000, 'b');
  struct Case {
    const char* name;
    std::vector<size_t> pieces;  // sizes sent apart; the rest follows at once
  };
  const Case cases[] = {
      {"both records in one segment", {}},
      {"byte by byte through the first record", std::vector<size_t>(80, 1)},
      {"cut inside a record header", {3}},
      {"cut inside a record body", {20, 700}},
  };
  for (const Case& c : cases) {
    std::string got;
    beast::error_code end;
    Server server(context, readAll(got, end));
    RecordClient client(server.endpoint(), ca.cert());
    ASSERT_TRUE(client.ready()) << c.name;
    std::string records = client.seal(first);
    records += client.seal(second);
    size_t at = 0;
    for (const size_t piece : c.pieces) {
      client.send(std::string_view(records).substr(at, piece));
      at += piece;
      std::this_thread::sleep_for(2ms);
    }
    client.send(std::string_view(records).substr(at));
    client.send(client.closeNotify());
    client.endSending();
    server.finish();
    EXPECT_FALSE(server.handshake) << c.name << ": " << server.handshake.message();
    EXPECT_EQ(got, first + second) << c.name;
    EXPECT_EQ(end, asio::error::eof) << c.name << ": " << end.message();
  }
}

// Only a close_notify makes the end an orderly one: a connection cut after
// or inside a record is a truncated stream.
TEST_F(TlsStreamTest, theEndIsEofOnlyAfterCloseNotify) {
  struct Case {
    const char* name;
    bool closeNotify;
    size_t cut;  // bytes of the record kept off the wire
    beast::error_code end;
  };
  const Case cases[] = {
      {"close_notify", true, 0, asio::error::eof},
      {"no close_notify", false, 0, ssl::error::stream_truncated},
      {"cut inside a record", false, 10, ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    std::string got;
    beast::error_code end;
    Server server(context, readAll(got, end));
    RecordClient client(server.endpoint(), ca.cert());
    ASSERT_TRUE(client.ready()) << c.name;
    client.send(client.seal("hello"));
    const std::string last = client.seal("world");
    client.send(std::string_view(last).substr(0, last.size() - c.cut));
    if (c.closeNotify) client.send(client.closeNotify());
    client.endSending();
    server.finish();
    EXPECT_EQ(got, c.cut == 0 ? "helloworld" : "hello") << c.name;
    EXPECT_EQ(end, c.end) << c.name << ": " << end.message();
  }
}

// A write of many records, and one of many small buffers, reach a client
// that takes them slowly, followed by close_notify.
TEST_F(TlsStreamTest, writesOfAnySizeArriveWholeAndTheCloseIsNotified) {
  std::string large(1 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
  std::vector<std::string> pieces;
  for (int i = 0; i < 3000; ++i) pieces.push_back(std::to_string(i) + ",");
  std::string joined;
  for (const std::string& p : pieces) joined += p;

  beast::error_code written;
  Server server(context, [&](TlsStream& tls) -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(tls, asio::buffer(large), tuple);
    std::vector<asio::const_buffer> buffers;
    for (const std::string& p : pieces) buffers.push_back(asio::buffer(p));
    if (!ec) std::tie(ec, n) = co_await asio::async_write(tls, buffers, tuple);
    written = ec;
  });
  RecordClient client(server.endpoint(), ca.cert(), 4096);
  ASSERT_TRUE(client.ready());
  std::string got;
  while (got.size() < large.size()) {
    const std::string some = client.receive(std::min<size_t>(large.size() - got.size(), 100000));
    if (some.empty()) break;
    got += some;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(got == large) << got.size();
  EXPECT_EQ(client.receive(joined.size()), joined);
  EXPECT_EQ(client.receive(1), "");
  EXPECT_TRUE(client.closeNotified());
  server.finish();
  EXPECT_FALSE(written) << written.message();
}

}  // namespace
}  // namespace skerry::web
