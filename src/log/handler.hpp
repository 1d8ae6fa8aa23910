#pragma once

#include <mutex>
#include <string>

#include "error.hpp"
#include "log/record.hpp"

namespace skerry::log {

struct HandlerOptions {
  Level level = Level::info;  // records below it are dropped
  bool addSource = true;
};

// Formats a record into a pooled buffer without a lock, then writes the
// finished line with one write while holding the lock, so lines from
// different threads never interleave.
class Handler {
 public:
  // The handler writes to fd but does not own it.
  Handler(int fd, HandlerOptions opts) : opts_(opts), fd_(fd) {}
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  bool enabled(Level level) const {
    return static_cast<int>(level) >= static_cast<int>(opts_.level);
  }
  Level threshold() const { return opts_.level; }
  // A failed write loses the record and is only reported here.
  Status handle(const Record& record);

 protected:
  virtual void format(std::string& line, const Record& record) const = 0;

  HandlerOptions opts_;
  // Both stay empty: loggers derived with attributes or groups are not
  // supported, but the line layout has their places.
  std::string prefix_;
  std::string preformat_;

 private:
  std::mutex mu_;
  int fd_;
};

// "2025-03-07 14:05:09.042 INFO src/shell/config.cpp:42 message key=value".
class logHandler : public Handler {
 public:
  using Handler::Handler;

 protected:
  void format(std::string& line, const Record& record) const override;
};

// The terminal layout: labels, padded source location and colours. With
// `color` false the same layout is written without colour sequences.
class coloredLogHandler : public Handler {
 public:
  coloredLogHandler(int fd, HandlerOptions opts, bool color) : Handler(fd, opts), color_(color) {}

 protected:
  void format(std::string& line, const Record& record) const override;

 private:
  bool color_;
};

// The logger in force before set-up, on standard error:
// "2025/03/07 14:05:09 WARN message key=value".
class startupLogHandler : public Handler {
 public:
  using Handler::Handler;

 protected:
  void format(std::string& line, const Record& record) const override;
};

// False when NO_COLOR is set to a non-empty value or TERM is "dumb".
bool colorAllowed();

}  // namespace skerry::log
