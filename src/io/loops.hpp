#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace skerry::io {

namespace asio = boost::asio;

// The process's event loops, one per thread. Each collector and each HTTP
// connection is placed on one loop and stays there, so nothing on its path
// wakes another thread: with one loop shared by several threads, every
// socket event of a cycle woke a second thread.
class Loops {
 public:
  // `count` loops of its own (at least one), run by `run`.
  explicit Loops(std::size_t count);
  // One loop owned and run by the caller (tests, benchmarks).
  explicit Loops(asio::io_context& loop);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // The loop for the next collector or connection, round robin. Any thread.
  asio::io_context& next();
  // The loop of the main coroutine, the signals and the acceptor.
  asio::io_context& first() { return *loops_.front(); }
  std::size_t size() const { return loops_.size(); }
  // Whether one thread runs each loop (the loops of its own), so that the
  // handlers of one loop never run at the same time; a caller's loop may be
  // run by several threads.
  bool exclusive() const { return !owned_.empty(); }

  // Runs every loop on a thread of its own, the first on the caller's, and
  // returns once `stop` has ended them all.
  void run();
  // Ends every loop; handlers not yet run are dropped. Any thread.
  void stop();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> owned_;
  std::vector<asio::io_context*> loops_;
  // Loops without work yet (no collector placed on them) must not return.
  std::vector<Guard> guards_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace skerry::io
