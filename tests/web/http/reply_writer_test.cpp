/*
 * Drives writeResponse over a loopback connection with small buffers and a 200,000-byte body, so
 * that the write has to wait for its reader. The coroutine runs on a second thread, while the test
 * thread reads with a blocking client and collects the result through a future. One test reads the
 * reply to its end; the other never reads and expects the stream's timeout.
 */
#include "web/http/reply_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "web/http_client.hpp"
#include "web/large_file.hpp"

namespace skerry::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connection whose both ends buffer only a few kilobytes, so that a large
// body cannot go out in one call.
struct NarrowConnection {
  // Port 0 lets the system pick a free port, which the client reads back from the acceptor. The
  // connect completes in the listen queue, so accept can follow it on the same thread.
  NarrowConnection()
      : acceptor(ioc, {asio::ip::address_v4::loopback(), 0}),
        client(acceptor.local_endpoint(), 4096) {
    tcp::socket server = acceptor.accept();
    server.set_option(asio::socket_base::send_buffer_size(4096));
    stream.emplace(std::move(server));
  }
  // The loop is stopped first because a pending write would keep run() going and the join waiting.
  // The thread has to end before the members it uses are destroyed.
  ~NarrowConnection() {
    ioc.stop();
    if (runner.joinable()) runner.join();
  }

  // The timeout is set before the loop's thread starts, so nothing else touches the stream yet.
  // Call it once per connection: assigning to a std::thread that is still joinable terminates the
  // program.
  std::future<beast::error_code> write(Response& res, std::chrono::milliseconds timeout) {
    stream->expires_after(timeout);
    auto done = asio::co_spawn(ioc, writeResponse(*stream, res, false), asio::use_future);
    runner = std::thread([this] { ioc.run(); });
    return done;
  }

  // What arrives until the header and a body of the large file's size are
  // in, or the time passes.
  std::string readReply(std::chrono::milliseconds timeout) {
    // One deadline is fixed for all reads, so a slow trickle of bytes cannot extend the total
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto complete = [this] {
      const std::string& r = client.received();
      const size_t bodyAt = r.find("\r\n\r\n");
      return bodyAt != std::string::npos &&
             r.size() - bodyAt - 4 >= testing::largeFileBytes().size();
    };
    while (!complete()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !client.readSome(left)) break;
    }
    return client.received();
  }

  // Declaration order matters: the acceptor must exist before the client asks it for the port, and
  // ioc is destroyed after the sockets that depend on it.
  asio::io_context ioc;
  tcp::acceptor acceptor;
  testing::Client client;
  std::optional<beast::tcp_stream> stream;
  std::thread runner;
};

Response largeReply() {
  Response res(http::status::ok, 11);
  const std::string_view bytes = testing::largeFileBytes();
  // The view points into a compiled-in array, so it stays valid after this function returns.
  res.body().refer({bytes.data(), bytes.size()});
  res.content_length(bytes.size());
  return res;
}

TEST(writeResponse, aCompiledInBodyThatTheSocketTakesInPartsArrivesWhole) {
  NarrowConnection c;
  Response res = largeReply();
  auto done = c.write(res, std::chrono::seconds(10));
  // Gives the writer time to fill the small buffers before the client begins to read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string received = c.readReply(std::chrono::seconds(10));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get(), beast::error_code());
  const size_t bodyAt = received.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(std::string_view(received).substr(bodyAt + 4) == testing::largeFileBytes());
}

TEST(writeResponse, aReaderThatStallsOnACompiledInBodyMeetsTheTimeout) {
  NarrowConnection c;
  Response res = largeReply();
  auto done = c.write(res, std::chrono::milliseconds(300));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get(), beast::error::timeout);
}

}  // namespace
}  // namespace skerry::web
