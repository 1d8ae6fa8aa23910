#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <memory>
#include <source_location>
#include <span>
#include <string_view>

#include "error.hpp"

#include "log/record.hpp"

namespace skerry::log {

class Handler;

// A log message with the place of the logging statement, taken implicitly
// where the call is written.
struct Message {
  template <class T>
  requires std::convertible_to<const T&, std::string_view> Message(
      const T& message, std::source_location loc = std::source_location::current())
      : text(message), source(loc) {}

  std::string_view text;
  std::source_location source;
};

namespace detail {

// The threshold of the installed handler, so that records below it are
// dropped before any work is done.
inline std::atomic<int> threshold{static_cast<int>(Level::info)};

void emit(Level level, const Message& message, std::span<const Attr> attrs);

// Makes handler the process-wide one. Replaced handlers are kept alive, as a
// record on another thread may still be using one.
void install(std::unique_ptr<Handler> handler);

// The source of record times; nullptr restores the system clock.
using Clock = std::chrono::system_clock::time_point (*)();
void setClock(Clock clock);

}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::threshold.load(std::memory_order_relaxed);
}

// Attributes left out are empty and written as nothing.
inline void log(Level level, Message m, Attr a1 = {}, Attr a2 = {}, Attr a3 = {}, Attr a4 = {},
                Attr a5 = {}, Attr a6 = {}) {
  if (!enabled(level)) return;
  const Attr attrs[] = {a1, a2, a3, a4, a5, a6};
  detail::emit(level, m, attrs);
}

inline void debug(Message m, Attr a1 = {}, Attr a2 = {}, Attr a3 = {}, Attr a4 = {}, Attr a5 = {},
                  Attr a6 = {}) {
  log(Level::debug, m, a1, a2, a3, a4, a5, a6);
}

inline void info(Message m, Attr a1 = {}, Attr a2 = {}, Attr a3 = {}, Attr a4 = {}, Attr a5 = {},
                 Attr a6 = {}) {
  log(Level::info, m, a1, a2, a3, a4, a5, a6);
}

inline void warn(Message m, Attr a1 = {}, Attr a2 = {}, Attr a3 = {}, Attr a4 = {}, Attr a5 = {},
                 Attr a6 = {}) {
  log(Level::warn, m, a1, a2, a3, a4, a5, a6);
}

inline void error(Message m, Attr a1 = {}, Attr a2 = {}, Attr a3 = {}, Attr a4 = {}, Attr a5 = {},
                  Attr a6 = {}) {
  log(Level::error, m, a1, a2, a3, a4, a5, a6);
}

// Chooses the output and the line format and installs the process-wide
// logger: plain lines appended to logfile when it is given and can be
// opened, coloured lines on a terminal standard output, plain lines on
// standard output otherwise. The threshold is DEBUG if debug, else INFO.
void setupLog(std::string_view logfile, bool debug);

// Opens the log file at its path again, for a file that was renamed (rotated): records from
// then on go to a file at the configured path, created if need be. Without a log file, or when
// it could not be opened at set-up, there is nothing to do. Safe beside records being written.
Status reopenLog();

}  // namespace skerry::log
