#include "web/stream/stream_waker.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace skerry::web {

namespace asio = boost::asio;

namespace {

// The wake-ups of the streams on one event loop, made with the loop on
// first use and gone with it. A publication wakes thousands of streams;
// handing them to their loop in one post, not one post each, spares a
// queued handler, its allocation on the publisher's thread and its release
// on the loop's, per stream and event.
class LoopWaker : public asio::execution_context::service {
 public:
  using key_type = LoopWaker;
  inline static asio::execution_context::id id;

  explicit LoopWaker(asio::execution_context& loop)
      : service(loop), loop_(static_cast<asio::io_context&>(loop)) {}

  // Any thread.
  void add(std::shared_ptr<StreamState> state) {
    bool post = false;
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(state));
      post = !std::exchange(posted_, true);
    }
    if (post) asio::post(loop_, [this] { drain(); });
  }

 private:
  void shutdown() override {}

  void drain() {
    std::vector<std::shared_ptr<StreamState>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(ready_);
      posted_ = false;
    }
    // Each on its own stream's executor: where one thread runs the loop, the
    // wake-up runs here and now.
    for (const auto& state : batch) {
      asio::dispatch(state->executor, [state] { state->wakeUp(); });
    }
    batch.clear();
    std::lock_guard lock(mu_);
    if (ready_.empty()) ready_.swap(batch);  // the capacity, for the next publication
  }

  asio::io_context& loop_;
  std::mutex mu_;
  std::vector<std::shared_ptr<StreamState>> ready_;
  bool posted_ = false;
};

}  // namespace

std::function<void()> streamNotifier(const asio::any_io_executor& ex,
                                     const std::shared_ptr<StreamState>& state) {
  using Loop = asio::io_context::executor_type;
  asio::io_context* loop = nullptr;
  if (const auto* strand = ex.target<asio::strand<Loop>>()) {
    loop = &strand->get_inner_executor().context();
  } else if (const auto* plain = ex.target<Loop>()) {
    loop = &plain->context();
  }
  if (loop != nullptr) {
    // The subscription that calls it ends before its loop does.
    auto* waker = &asio::use_service<LoopWaker>(*loop);
    return [waker, state] { waker->add(state); };
  }
  return [ex, state] { asio::post(ex, [state] { state->wakeUp(); }); };
}

}  // namespace skerry::web
