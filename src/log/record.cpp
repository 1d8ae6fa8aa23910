#include "log/record.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "text/duration.hpp"
#include "text/quote.hpp"

namespace skerry::log {

namespace {

template <class T>
void appendNumber(std::string& out, T v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendText(std::string& out, std::string_view text) {
  if (valueNeedsQuoting(text)) {
    text::appendQuoted(out, text);
  } else {
    out += text;
  }
}

struct LevelRange {
  int base;
  std::string_view name;
};

// The named level at or below `l`; anything below DEBUG counts from DEBUG.
const LevelRange& levelRange(int l) {
  static constexpr LevelRange ranges[] = {{8, "ERROR"}, {4, "WARN"}, {0, "INFO"}, {-4, "DEBUG"}};
  const auto* r = std::ranges::find_if(ranges, [l](const LevelRange& c) { return l >= c.base; });
  return r != std::end(ranges) ? *r : ranges[3];
}

}  // namespace

void appendLevelName(std::string& out, Level level) {
  const int l = static_cast<int>(level);
  const LevelRange& r = levelRange(l);
  out += r.name;
  const int offset = l - r.base;
  if (offset > 0) out += '+';
  if (offset != 0) appendNumber(out, offset);
}

std::string levelName(Level level) {
  std::string out;
  appendLevelName(out, level);
  return out;
}

bool valueNeedsQuoting(std::string_view text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      if (c < 33 || c == '=' || c == '"' || c == 0x7f) return true;
      text.remove_prefix(1);
      continue;
    }
    // Values can come from the monitored servers: invalid UTF-8 and
    // non-printable characters (C1 controls among them) must not reach a
    // terminal or a log reader raw.
    const auto rune = text::decodeRune(text);
    if (!rune.valid || !text::isPrintable(rune.rune)) return true;
    text.remove_prefix(static_cast<size_t>(rune.length));
  }
  return false;
}

void quoteValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::empty:
    case Value::Kind::group:
      break;
    case Value::Kind::text:
      appendText(out, value.text());
      break;
    case Value::Kind::int64:
      appendNumber(out, value.int64());
      break;
    case Value::Kind::uint64:
      appendNumber(out, value.uint64());
      break;
    case Value::Kind::boolean:
      out += value.boolean() ? "true" : "false";
      break;
    case Value::Kind::duration:
      // Digits, a point, a sign and unit letters: never needs quoting.
      text::appendDurationText(out, value.duration());
      break;
    case Value::Kind::error:
      appendText(out, value.error().message);
      break;
  }
}

}  // namespace skerry::log
