/*
 * Turns log records into text lines and writes them to a file descriptor. Handler::handle lets the
 * virtual format of the concrete handler fill a pooled buffer, then passes the finished line to
 * writeAll under the mutex. The three formats share the helpers for time, padding and attributes
 * and differ in date style, source location and colour. Each one adds the final newline itself,
 * and none compares the record's level with the threshold, so that check belongs before handle.
 */
#include "log/handler.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "log/buffer_pool.hpp"
#include "text/system_error.hpp"

namespace skerry::log {

namespace {

struct Color {
  std::string_view start;
  std::string_view end;
};

constexpr Color errorColor{"\x1b[31;1m", "\x1b[0;22m"};
constexpr Color warnColor{"\x1b[33;1m", "\x1b[0;22m"};
constexpr Color levelColor{"\x1b[34;1m", "\x1b[0;22m"};
constexpr Color attrColor{"\x1b[34m", "\x1b[0m"};
constexpr Color timeColor{"\x1b[35m", "\x1b[0m"};
constexpr Color sourceColor{"\x1b[90m", "\x1b[0m"};
constexpr Color messageColor{"\x1b[37m", "\x1b[0m"};

constexpr std::string_view projectDir = "/sabrel-skerry/";
// Minimum width of path, colon and line number together; a longer location is kept whole.
constexpr size_t sourceWidth = 28;

// Pads with zeros on the left: 7 at width 3 gives 007, while a value wider than the width is
// written in full.
void appendPadded(std::string& out, int v, int width) {
  char buf[16];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = res.ptr - buf; n < width; ++n) out += '0';
  out.append(buf, res.ptr);
}

void appendInt(std::string& out, long v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Local date and time to the second with the given date separator, and the
// milliseconds (truncated) when asked for.
void appendLocalTime(std::string& out, std::chrono::system_clock::time_point t, char dateSep,
                     bool millis) {
  // Rounding down, not toward zero, keeps t - secs between 0 and 999 ms even for times before the
  // epoch.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  appendPadded(out, tm.tm_year + 1900, 4);
  out += dateSep;
  appendPadded(out, tm.tm_mon + 1, 2);
  out += dateSep;
  appendPadded(out, tm.tm_mday, 2);
  out += ' ';
  appendPadded(out, tm.tm_hour, 2);
  out += ':';
  appendPadded(out, tm.tm_min, 2);
  out += ':';
  appendPadded(out, tm.tm_sec, 2);
  if (millis) {
    out += '.';
    appendPadded(
        out, static_cast<int>(std::chrono::floor<std::chrono::milliseconds>(t - secs).count()), 3);
  }
}

// The path after the first "/sabrel-skerry/", or nothing when it has none.
bool relativeSource(std::string_view path, std::string_view& rel) {
  // The path /home/build/sabrel-skerry/src/a.cpp gives src/a.cpp. Without a match rel is left
  // untouched.
  const auto pos = path.find(projectDir);
  if (pos == std::string_view::npos) return false;
  rel = path.substr(pos + projectDir.size());
  return true;
}

bool sourceKnown(const Record& record, const HandlerOptions& opts) {
  return opts.addSource && !record.file.empty();
}

// Width as the formatting verb counts it: in code points, not bytes.
size_t textWidth(std::string_view text) {
  size_t n = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes have the bit form 10xxxxxx and are skipped, so a two-byte letter
    // counts once.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

// The group keys above an attribute, innermost last.
struct KeyPrefix {
  // Links live in the stack frames of appendAttr, so nesting needs no allocation, but a link is
  // valid only while the call that made it runs.
  const KeyPrefix* parent;
  std::string_view key;
};

// Recurses to the parent first, so the outermost key comes first: b inside a is written as "a.b.".
void appendKeyPrefix(std::string& out, const KeyPrefix* prefix) {
  if (prefix == nullptr) return;
  appendKeyPrefix(out, prefix->parent);
  out += prefix->key;
  out += '.';
}

// Only leaves produce text: a group http with the member status=200 becomes " http.status=200",
// and a group without members writes nothing.
void appendAttr(std::string& out, const Attr& attr, std::string_view handlerPrefix,
                const KeyPrefix* prefix, bool color) {
  if (attr.key.empty() && attr.value.isEmpty()) return;
  if (attr.value.kind() == Value::Kind::group) {
    const KeyPrefix inner{prefix, attr.key};
    // A group without a key adds no level; its members appear as if they stood directly in the
    // enclosing group.
    const KeyPrefix* next = attr.key.empty() ? prefix : &inner;
    for (const Attr& member : attr.value.group()) {
      appendAttr(out, member, handlerPrefix, next, color);
    }
    return;
  }
  // Compares the attribute's own key without its groups, so an error nested in a group gets the
  // error colour too.
  const Color& c = attr.key == "error" ? errorColor : attrColor;
  if (color) out += c.start;
  out += ' ';
  out += handlerPrefix;
  appendKeyPrefix(out, prefix);
  out += attr.key;
  out += '=';
  quoteValue(out, attr.value);
  if (color) out += c.end;
}

void appendAttrs(std::string& out, const Record& record, std::string_view handlerPrefix,
                 bool color) {
  for (const Attr& attr : record.attrs) appendAttr(out, attr, handlerPrefix, nullptr, color);
}

// A write may take only part of the data, so the loop drops what was written and sends the rest. A
// call interrupted by a signal is repeated.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write: " + text::errnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status Handler::handle(const Record& record) {
  // Declared before the lock, so the mutex is released before the buffer goes back to the pool.
  LineBuffer buf;
  format(buf.str(), record);
  std::lock_guard lock(mu_);
  return writeAll(fd_, buf.str());
}

void logHandler::format(std::string& line, const Record& record) const {
  appendLocalTime(line, record.time, '-', true);
  line += ' ';
  appendLevelName(line, record.level);
  line += ' ';
  std::string_view rel;
  // A placeholder keeps this field in place when sources are off, the record has no file or the
  // path lies outside the project directory.
  if (sourceKnown(record, opts_) && relativeSource(record.file, rel)) {
    line += rel;
    line += ':';
    appendInt(line, static_cast<long>(record.line));
    line += ' ';
  } else {
    line += "???:0 ";
  }
  line += record.message;
  line += preformat_;
  appendAttrs(line, record, prefix_, false);
  line += '\n';
}

void coloredLogHandler::format(std::string& line, const Record& record) const {
  const auto colored = [&](const Color& c, auto&& body) {
    if (color_) line += c.start;
    body();
    if (color_) line += c.end;
  };
  colored(timeColor, [&] { appendLocalTime(line, record.time, '-', true); });
  line += ' ';
  if (record.level == Level::error) {
    // The trailing space brings the label to the four columns of WARN.
    colored(errorColor, [&] { line += "ERR "; });
  } else if (record.level == Level::warn) {
    colored(warnColor, [&] { line += "WARN"; });
  } else {
    colored(levelColor, [&] { appendLevelName(line, record.level); });
  }
  line += ' ';
  if (sourceKnown(record, opts_)) {
    colored(sourceColor, [&] {
      // Taken after the colour sequence was appended, so only visible text is measured:
      // "src/a.cpp:42" is 12 wide and gets 16 spaces.
      const size_t start = line.size();
      std::string_view rel;
      relativeSource(record.file, rel);
      line += rel;
      line += ':';
      appendInt(line, static_cast<long>(record.line));
      const size_t width = textWidth(std::string_view(line).substr(start));
      if (width < sourceWidth) line.append(sourceWidth - width, ' ');
    });
    line += ' ';
  }
  colored(messageColor, [&] { line += record.message; });
  line += preformat_;
  appendAttrs(line, record, prefix_, color_);
  line += '\n';
}

void startupLogHandler::format(std::string& line, const Record& record) const {
  // Slashes, no milliseconds and no source location set this layout apart from logHandler's.
  appendLocalTime(line, record.time, '/', false);
  line += ' ';
  appendLevelName(line, record.level);
  line += ' ';
  line += record.message;
  line += preformat_;
  appendAttrs(line, record, prefix_, false);
  line += '\n';
}

bool colorAllowed() {
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor != nullptr && noColor[0] != '\0') return false;
  const char* term = std::getenv("TERM");
  // An unset TERM still allows colour. Whether the output is a terminal is not examined here.
  return term == nullptr || std::string_view(term) != "dumb";
}

}  // namespace skerry::log
