#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "log/record.hpp"

namespace skerry::log {

// A value that came from a client (a name or path from the URL, a header
// value) as a log attribute: longer than `limit` bytes, it is cut there,
// never inside a UTF-8 sequence, and marked "...(cut from N bytes)", so
// that no request can make a long line.
class ClientText {
 public:
  static constexpr size_t limit = 200;

  explicit ClientText(std::string_view text);
  explicit ClientText(std::string&& text);

  std::string_view text() const { return text_; }
  // The value refers to this object's text.
  operator Value() const { return Value(std::string_view(text_)); }

 private:
  std::string text_;
};

}  // namespace skerry::log
