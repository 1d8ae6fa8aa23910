/*
 * Lets a test call a collector's coroutines as if they were plain functions. One background thread
 * runs the event loop, and each call is spawned on the collector's strand while the calling thread
 * blocks on a future. The constructor returns only once the collector is connected, and the
 * destructor stops the collector while the loop still runs, then ends the loop.
 */
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "collector/collector.hpp"
#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "pg/blocking.hpp"
#include "shell/config.hpp"

namespace skerry::test {

// One connected collector whose sections a test runs one at a time, each on
// the collector's strand, waiting for the result.
class SectionRunner {
 public:
  using Section = boost::asio::awaitable<Status> (collector::collector::*)(model::serverData&);

  explicit SectionRunner(const std::string& connstr,
                         std::chrono::nanoseconds queryTimeout = std::chrono::seconds(10),
                         std::string_view queryMode = shell::querySimple,
                         std::chrono::nanoseconds longQuery = {}, bool hideQueries = false) {
    shell::configServer server;
    server.Name = "db";
    server.ConnStr = connstr;
    server.QueryTimeout = queryTimeout;
    server.QueryMode = std::string(queryMode);
    server.LongQuery = longQuery;
    server.Tags = {};
    server.HideQueries = hideQueries;
    config_.Server.push_back(server);
    // The loop must already be running when connect is awaited below, or its future would never be
    // ready.
    thread_ = std::jthread([this] { ioc_.run(); });
    auto c = collector::collector::makeCollector(config_, 0, rt_);
    if (!c) throw std::runtime_error(c.error().message);
    collector_ = *c;
    if (auto st = await(collector_->connect()); !st) throw std::runtime_error(st.error().message);
  }

  ~SectionRunner() {
    // Stopping is itself a coroutine, so it must finish before the loop is stopped. The thread is
    // joined afterwards, by its own member's destructor.
    await(collector_->stop());
    work_.reset();
    ioc_.stop();
  }

  // A fresh snapshot with the version fields filled, as the cycle has them
  // when the later sections run.
  model::serverData snapshot() {
    model::serverData d;
    d.Name = "db";
    if (auto st = run(&collector::collector::fillSystemInfo, d); !st) {
      throw std::runtime_error(st.error().message);
    }
    return d;
  }

  Status run(Section section, model::serverData& d) {
    // A shared_ptr has no ->* operator, hence the raw pointer. The reference to d stays valid
    // because await blocks until the section ends.
    return await((collector_.get()->*section)(d));
  }

  void fillDataAndDeltas(model::serverData& d, const model::serverData* prev) {
    await(collector_->fillDataAndDeltas(d, prev));
  }

  collector::collector& get() { return *collector_; }

  // One whole cycle, as the worker runs it; the snapshot it stored.
  std::shared_ptr<const model::serverData> collect() {
    await(collector_->collect());
    return table_.get("db");
  }

  // Must not be called from the loop's thread: it would block the one thread that has to run op.
  // An exception leaving op is rethrown here by the future.
  template <class T>
  T await(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(collector_->strand(), std::move(op), boost::asio::use_future)
        .get();
  }

 private:
  boost::asio::io_context ioc_;
  // Keeps run() from returning while no work is queued between calls.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  io::Loops loops_{ioc_};
  pg::BlockingPools blocking_;
  model::SnapshotTable table_;
  collector::Runtime rt_{loops_, blocking_, table_};
  shell::configType config_;
  std::shared_ptr<collector::collector> collector_;
  // Declared last so it is destroyed first: the join ends before the loop and the other members go
  // away.
  std::jthread thread_;
};

}  // namespace skerry::test
