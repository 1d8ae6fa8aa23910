#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"

namespace skerry::json {

// Whether a byte goes into a JSON string as it is.
constexpr bool isPlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// A member name written in the source. Whether it needs escapes is settled
// when compiling, so the many fixed names of a record cost only a copy.
class Key {
 public:
  template <size_t N>
  consteval Key(const char (&name)[N]) : text_(name, N - 1) {
    for (size_t i = 0; i + 1 < N; ++i) plain_ = plain_ && isPlainByte(name[i]);
  }

  std::string_view text() const { return text_; }
  bool plain() const { return plain_; }

 private:
  std::string_view text_;
  bool plain_ = true;
};

// Compact JSON text appended to a caller's buffer, so that a reused buffer
// makes encoding allocation-free. Commas between members and elements are
// inserted by the writer; the caller only opens, names and closes.
//
// Strings stay raw UTF-8 except for quotes, backslashes, control characters,
// "<", ">", "&", U+2028 and U+2029, which are escaped so that the text is also
// safe inside HTML; each byte that is not part of valid UTF-8 becomes \ufffd.
//
// Encoding can fail only on a double that JSON cannot express (NaN, ±Inf).
// The first such error is kept; once status() is an error the text is
// incomplete and must be thrown away.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), start_(out.size()) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();

  // Names the next value of the current object: a string literal takes the
  // first form, any other text the second.
  Writer& key(Key name) {
    if (!name.plain()) return textKey(name.text());
    appendPlain(needsComma(), name.text(), true);
    return *this;
  }
  template <class Text>
  requires(std::is_convertible_v<const Text&, std::string_view> &&
           !std::is_array_v<Text>) Writer& key(const Text& name) {
    return textKey(std::string_view(name));
  }

  Writer& string(std::string_view text);
  Writer& integer(int64_t value);
  Writer& boolean(bool value);
  Writer& null();
  Writer& number(double value);
  // RFC 3339 with up to nine fraction digits; `offset` is the zone's
  // distance from UTC, 0 giving "Z".
  Writer& instant(std::chrono::system_clock::time_point t,
                  std::chrono::seconds offset = std::chrono::seconds{0});
  // A complete (non-empty) JSON value encoded elsewhere, inserted unchanged.
  Writer& raw(std::string_view json);

  const Status& status() const { return status_; }
  bool ok() const { return status_.has_value(); }

 private:
  Writer& textKey(std::string_view name);

  // The previous value (or member name) decides: a comma follows a value,
  // nothing follows an opening bracket or a name.
  bool needsComma() const {
    if (out_.size() == start_) return false;
    const char last = out_.back();
    return last != '{' && last != '[' && last != ':';
  }
  void separate() {
    if (needsComma()) out_ += ',';
  }

  // Appends [,]"text"[:] in one step for text that needs no escapes;
  // appending the pieces one by one costs more than the copy itself.
  void appendPlain(bool comma, std::string_view text, bool colon) {
    const size_t old = out_.size();
    const size_t size = old + (comma ? 1 : 0) + text.size() + 2 + (colon ? 1 : 0);
    out_.resize_and_overwrite(size, [&](char* p, size_t) {
      p += old;
      if (comma) *p++ = ',';
      *p++ = '"';
      if (!text.empty()) std::memcpy(p, text.data(), text.size());
      p += text.size();
      *p++ = '"';
      if (colon) *p = ':';
      return size;
    });
  }

  std::string& out_;
  size_t start_;
  Status status_;
};

// String escaping on its own, for texts that are not part of a larger value.
void appendString(std::string& out, std::string_view text);

// Writes an object with the entries of `entries` (pairs of a key convertible
// to std::string_view and a value) as members in ascending byte order of
// their keys, whatever the container's own order.
template <class Map, class WriteValue>
void writeMap(Writer& w, const Map& entries, WriteValue&& writeValue) {
  std::vector<const typename Map::value_type*> sorted;
  sorted.reserve(std::size(entries));
  for (const auto& entry : entries) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  w.beginObject();
  for (const auto* entry : sorted) {
    w.key(std::string_view(entry->first));
    writeValue(w, entry->second);
  }
  w.endObject();
}

}  // namespace skerry::json
