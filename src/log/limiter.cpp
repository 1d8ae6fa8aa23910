/*
 * Decides for each record a client causes whether it is written or only counted, and later writes
 * one summary for the counted ones. clientLog asks the limiter for a verdict under the shared
 * mutex, then writes outside it, first the summaries that fell due, then the record. The first
 * suppressed record of a window starts or wakes a detached thread, which sleeps until the earliest
 * window with counted records ends.
 */
#include "log/limiter.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace skerry::log {

// With perSecond at 10, records 1 to 10 are written, the 11th gives countFirst and the 12th
// onwards count. The level only rises, so a summary is as severe as the worst record it counts.
RecordLimiter::Verdict RecordLimiter::count(Window& w, Level level) {
  ++w.seen;
  if (w.seen <= perSecond) return Verdict::write;
  w.level = std::max(w.level, level);
  return w.seen == perSecond + 1 ? Verdict::countFirst : Verdict::count;
}

// 25 records seen give a summary of 15; a window that stayed within the limit ends silently.
void RecordLimiter::close(const Window& w, std::vector<Summary>& due) {
  if (w.seen <= perSecond) return;
  due.push_back({w.level, w.message, w.ip, w.seen - perSecond, w.where});
}

RecordLimiter::Verdict RecordLimiter::admit(Level level, std::string_view message,
                                            std::string_view ip, std::source_location where,
                                            Clock::time_point now, std::vector<Summary>& due) {
  // Must precede the lookup, or a record could be counted in a window that is already over.
  expire(now, due);
  for (Window& w : windows_) {
    if (w.message == message && w.ip == ip) return count(w, level);
  }
  if (windows_.size() < maxKeys) {
    windows_.push_back({now, level, std::string(message), std::string(ip), where});
    return count(windows_.back(), level);
  }
  // The shared window keeps the first record's message, though later records with other messages
  // are counted in it too.
  if (!overflow_) overflow_ = Window{now, level, std::string(message), {}, where};
  return count(*overflow_, level);
}

void RecordLimiter::expire(Clock::time_point now, std::vector<Summary>& due) {
  const auto over = [&](const Window& w) { return now - w.start >= window; };
  for (size_t i = 0; i < windows_.size();) {
    if (!over(windows_[i])) {
      ++i;
      continue;
    }
    close(windows_[i], due);
    // The last window fills the gap, so i stays put to have the moved one checked next.
    windows_[i] = std::move(windows_.back());
    windows_.pop_back();
  }
  if (overflow_ && over(*overflow_)) {
    close(*overflow_, due);
    overflow_.reset();
  }
}

std::optional<RecordLimiter::Clock::time_point> RecordLimiter::nextDue() const {
  std::optional<Clock::time_point> next;
  const auto consider = [&](const Window& w) {
    if (w.seen > perSecond && (!next || w.start + window < *next)) next = w.start + window;
  };
  for (const Window& w : windows_) consider(w);
  if (overflow_) consider(*overflow_);
  return next;
}

namespace {

// The process-wide limiter and the thread that writes the summaries no
// later record would bring out. Never destroyed: records may come from
// other threads until the process ends.
struct Shared {
  std::mutex mu;
  std::condition_variable due;
  RecordLimiter limiter;
  bool flushing = false;  // the thread runs
};

Shared& shared() {
  static auto* s = new Shared;
  return *s;
}

void write(const RecordLimiter::Summary& s) {
  const std::string text = fmt::format("{} similar records suppressed", s.count);
  const Attr attrs[] = {{"message", s.message}, s.ip.empty() ? Attr{} : Attr{"ip", s.ip}};
  // Goes straight to emit, as clientLog would count the summary itself against the limit.
  detail::emit(s.level, Message(text, s.where), attrs);
}

void writeAll(std::vector<RecordLimiter::Summary>& due) {
  for (const auto& s : due) write(s);
  due.clear();
}

void flushLoop(Shared& s) {
  std::vector<RecordLimiter::Summary> due;
  std::unique_lock lock(s.mu);
  for (;;) {
    const auto next = s.limiter.nextDue();
    if (!next) {
      s.due.wait(lock);
      continue;
    }
    // Checked afresh after every wake, so a spurious or early one does no harm.
    if (RecordLimiter::Clock::now() < *next) {
      s.due.wait_until(lock, *next);
      continue;
    }
    s.limiter.expire(RecordLimiter::Clock::now(), due);
    // Writing can be slow, so loggers must not wait for it on the mutex.
    lock.unlock();
    writeAll(due);
    lock.lock();
  }
}

// Without the thread, summaries still come out with later records and at
// shutdown.
void startFlusher(Shared& s) {
  try {
    std::thread([&s] { flushLoop(s); }).detach();
    // Set only once the thread exists; after a failure the next countFirst tries again.
    s.flushing = true;
  } catch (const std::system_error&) {
  }
}

std::string_view ipOf(std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    if (a.key == "ip" && a.value.kind() == Value::Kind::text) return a.value.text();
  }
  return {};
}

}  // namespace

void clientLog(Level level, Message m, Attr a1, Attr a2, Attr a3, Attr a4, Attr a5, Attr a6) {
  if (!enabled(level)) return;
  const Attr attrs[] = {a1, a2, a3, a4, a5, a6};
  Shared& s = shared();
  std::vector<RecordLimiter::Summary> due;
  RecordLimiter::Verdict verdict;
  {
    std::lock_guard lock(s.mu);
    verdict =
        s.limiter.admit(level, m.text, ipOf(attrs), m.source, RecordLimiter::Clock::now(), due);
    if (verdict == RecordLimiter::Verdict::countFirst) {
      if (!s.flushing) startFlusher(s);
      // The thread may be waiting without a deadline.
      s.due.notify_one();
    }
  }
  writeAll(due);
  if (verdict == RecordLimiter::Verdict::write) detail::emit(level, m, attrs);
}

void flushSuppressed() {
  Shared& s = shared();
  std::vector<RecordLimiter::Summary> due;
  {
    std::lock_guard lock(s.mu);
    // No window can outlast this time, so all are closed at once.
    s.limiter.expire(RecordLimiter::Clock::time_point::max(), due);
  }
  writeAll(due);
}

}  // namespace skerry::log
