#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "error.hpp"

namespace skerry::log {

enum class Level : int { debug = -4, info = 0, warn = 4, error = 8 };

// DEBUG, INFO, WARN, ERROR; levels between them carry a signed offset from
// the one below (INFO+2, DEBUG-2, ERROR+1).
void appendLevelName(std::string& out, Level level);
std::string levelName(Level level);

struct Attr;

// The value of an attribute. It only refers to its data: texts, errors and
// group members must outlive the logging call, which they do when built in
// its argument list.
class Value {
 public:
  enum class Kind : unsigned char { empty, text, int64, uint64, boolean, duration, error, group };

  constexpr Value() = default;
  Value(const char* text) : Value(std::string_view(text)) {}
  Value(const std::string& text) : Value(std::string_view(text)) {}
  constexpr Value(std::string_view text)
      : kind_(Kind::text), ptr_(text.data()), num_(text.size()) {}
  // Templates so that a text never converts to bool and a char is no number.
  template <std::same_as<bool> B>
  constexpr Value(B b) : kind_(Kind::boolean), num_(b ? 1 : 0) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) constexpr Value(I i)
      : kind_(std::is_signed_v<I> ? Kind::int64 : Kind::uint64), num_(static_cast<uint64_t>(i)) {}
  template <class Rep, class Period>
  constexpr Value(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::duration),
        num_(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}
  Value(const Error& err) : kind_(Kind::error), ptr_(&err) {}
  template <std::ranges::contiguous_range R>
  requires std::same_as<std::ranges::range_value_t<R>, Attr> Value(const R& members)
      : kind_(Kind::group), ptr_(std::ranges::data(members)), num_(std::ranges::size(members)) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return {static_cast<const char*>(ptr_), num_}; }
  int64_t int64() const { return static_cast<int64_t>(num_); }
  uint64_t uint64() const { return num_; }
  bool boolean() const { return num_ != 0; }
  std::chrono::nanoseconds duration() const {
    return std::chrono::nanoseconds(static_cast<int64_t>(num_));
  }
  const Error& error() const { return *static_cast<const Error*>(ptr_); }
  std::span<const Attr> group() const;

  // No value at all, or an empty text.
  bool isEmpty() const { return kind_ == Kind::empty || (kind_ == Kind::text && num_ == 0); }

 private:
  Kind kind_ = Kind::empty;
  const void* ptr_ = nullptr;
  uint64_t num_ = 0;  // integer bits, text or group length
};

struct Attr {
  std::string_view key;
  Value value;

  constexpr Attr() = default;
  constexpr Attr(std::string_view k, Value v) : key(k), value(v) {}
};

inline std::span<const Attr> Value::group() const {
  return {static_cast<const Attr*>(ptr_), static_cast<size_t>(num_)};
}

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::info;
  std::string_view message;
  std::string_view file;  // of the logging statement; empty when unknown
  unsigned line = 0;
  std::span<const Attr> attrs;
};

// True when a rendered value must be quoted: it holds a character below 33
// (space and controls), an equals sign or a double quote.
bool valueNeedsQuoting(std::string_view text);

// Appends the value's text form, quoted when valueNeedsQuoting says so.
void quoteValue(std::string& out, const Value& value);

}  // namespace skerry::log
