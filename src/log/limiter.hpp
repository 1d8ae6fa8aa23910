#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace skerry::log {

// The bookkeeping for records that clients cause, keyed by message and
// client address: of each key, the first `perSecond` records of a second
// are written and the rest only counted, to be summed up in one record
// once that second is over. Keys beyond `maxKeys` share one count, so that
// a flood from many addresses cannot grow it. Not locked: clientLog holds
// the lock of the process-wide one.
class RecordLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t perSecond = 10;
  // With the tracked keys and the shared count at ten lines a second each,
  // and a line at most about 1.7 KB (two cut values, every byte escaped),
  // made-up addresses can make no more than about 70 KB of log a second.
  static constexpr size_t maxKeys = 32;
  static constexpr std::chrono::seconds window{1};

  enum class Verdict {
    write,
    count,       // not written, counted for a summary
    countFirst,  // the first counted of its second: a summary is now due
  };

  // What a summary record says.
  struct Summary {
    Level level;
    std::string message;  // of the counted records
    std::string ip;       // empty for the keys beyond maxKeys, shared by many
    uint64_t count;
    std::source_location where;  // of the first record of that second
  };

  // Summaries of seconds that are over go to `due`, to be written before
  // the record.
  Verdict admit(Level level, std::string_view message, std::string_view ip,
                std::source_location where, Clock::time_point now, std::vector<Summary>& due);
  // Ends every second that is over by `now`.
  void expire(Clock::time_point now, std::vector<Summary>& due);
  // When the earliest second with counted records is over; nullopt when no
  // record is counted.
  std::optional<Clock::time_point> nextDue() const;
  size_t keys() const { return windows_.size(); }

 private:
  struct Window {
    Clock::time_point start;
    Level level;
    std::string message;
    std::string ip;
    std::source_location where;
    uint64_t seen = 0;
  };

  Verdict count(Window& w, Level level);
  static void close(const Window& w, std::vector<Summary>& due);

  std::vector<Window> windows_;
  std::optional<Window> overflow_;
};

// Logs a record that a client's request caused, its address the attribute
// `ip`, through the process-wide limiter: the same message for the same
// address more than ten times a second gives one record a second, "N
// similar records suppressed". A summary is written within about a second
// of the last record it counts, whatever follows.
void clientLog(Level level, Message m, Attr a1 = {}, Attr a2 = {}, Attr a3 = {}, Attr a4 = {},
               Attr a5 = {}, Attr a6 = {});

inline void clientWarn(Message m, Attr a1 = {}, Attr a2 = {}, Attr a3 = {}, Attr a4 = {},
                       Attr a5 = {}, Attr a6 = {}) {
  clientLog(Level::warn, m, a1, a2, a3, a4, a5, a6);
}

inline void clientError(Message m, Attr a1 = {}, Attr a2 = {}, Attr a3 = {}, Attr a4 = {},
                        Attr a5 = {}, Attr a6 = {}) {
  clientLog(Level::error, m, a1, a2, a3, a4, a5, a6);
}

// Writes the summaries of every count still open, as at shutdown.
void flushSuppressed();

}  // namespace skerry::log
