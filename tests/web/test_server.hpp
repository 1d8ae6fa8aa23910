/*
 * Fixtures for web tests: one sends the process's log to a temporary file that can be searched,
 * the other runs a real server on background threads. The test thread starts and stops the server
 * by spawning coroutines on the io_context and blocking on their futures, so the threads must be
 * running for as long as either call can be made.
 */
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.hpp"
#include "web/server/server.hpp"

namespace skerry::web::testing {

// The process-wide log output sent to a file of the test's own.
class LogFile {
 public:
  // The process id keeps parallel test processes apart, and the counter separates instances within
  // one process.
  LogFile()
      : path_(std::filesystem::temp_directory_path() /
              ("skerry-web-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) +
               ".log")) {
    log::setupLog(path_.string(), false);
  }
  ~LogFile() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Rereads the whole file every 10 ms; the text is looked for before the deadline, so even a zero
  // timeout checks once.
  bool waitFor(std::string_view text,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (contents().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// A webServer on its own event loop, listening on a loopback port chosen
// by the system.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<const Router> router, std::string_view origin = "*",
                      ServerOptions options = {}, std::string_view listen = "127.0.0.1:")
      : server_(ioc_, Cors(origin), std::move(router), options) {
    // These threads must run before the get() below, which would otherwise wait forever for
    // Start().
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    auto started =
        boost::asio::co_spawn(ioc_, server_.Start(listen), boost::asio::use_future).get();
    EXPECT_TRUE(started.has_value()) << started.error().message;
    running_ = started.has_value();
  }
  // The order matters: stop() needs the threads to finish its coroutine, and clearing them joins
  // them before the server and io_context are destroyed.
  ~TestServer() {
    stop();
    work_.reset();
    ioc_.stop();
    threads_.clear();
  }

  boost::asio::ip::tcp::endpoint endpoint() const { return server_.localEndpoint(); }
  boost::asio::io_context& ioc() { return ioc_; }

  // Stops the server and tells how long that took.
  std::chrono::milliseconds stop() {
    // A second call, such as the destructor's after a test's own stop(), returns zero.
    if (!running_) return {};
    running_ = false;
    const auto start = std::chrono::steady_clock::now();
    boost::asio::co_spawn(ioc_, server_.Stop(), boost::asio::use_future).get();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

 private:
  boost::asio::io_context ioc_;
  // Keeps run() from returning while no work is queued yet.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  webServer server_;
  bool running_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace skerry::web::testing
