#pragma once

#include <expected>
#include <string>
#include <utility>

namespace skerry {

// Kinds that callers must tell apart; everything else is `generic`.
enum class ErrorKind {
  generic,
  timeout,   // a deadline passed
  noRows,    // a query that should give a row gave none
  closed,    // the connection is gone
  canceled,  // the operation was cancelled (shutdown)
  chunkFull,
  outOfSequence,
  endOfData,
  noSuchSeries,  // nothing was ever stored under a series ID
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::generic;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::generic)
      : message(std::move(msg)), kind(k) {}

  bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;

// An operation that gives nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::generic) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace skerry
