#pragma once

#include <functional>
#include <utility>

namespace skerry::pg {

// Ends the network waits of one owner at once when it stops: the wait in
// progress is cancelled and no later wait begins. Its owner's strand alone
// uses it, one wait at a time.
class StopSignal {
 public:
  void stop() {
    stopped_ = true;
    if (cancel_) std::exchange(cancel_, nullptr)();
  }
  bool stopped() const { return stopped_; }

  // While it lives, a stop runs `cancel`, which ends the caller's wait.
  class Watch {
   public:
    Watch(StopSignal* signal, std::function<void()> cancel) : signal_(signal) {
      if (signal_) signal_->cancel_ = std::move(cancel);
    }
    ~Watch() {
      if (signal_) signal_->cancel_ = nullptr;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    StopSignal* signal_;
  };

 private:
  bool stopped_ = false;
  std::function<void()> cancel_;
};

// Whether the owner of `signal`, if any, has stopped.
inline bool stopped(const StopSignal* signal) {
  return signal != nullptr && signal->stopped();
}

}  // namespace skerry::pg
