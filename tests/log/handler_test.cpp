/*
 * Fixes the exact lines written by the plain, coloured and startup handlers, and how handlers
 * behave on a threshold, a failed write and concurrent use. Most tests build a record with the
 * fixed time, pass it to line(), which runs a new handler over a temporary file, and compare the
 * whole file with the expected text. The last two work on pipes instead, one to make a write fail
 * and one to collect the output of two threads.
 */
#include "log/handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "capture.hpp"

namespace skerry::log {
namespace {

using namespace std::chrono_literals;
using testing::fixedTime;
using testing::TempFile;

// Handlers cut a path after its first sabrel-skerry directory, so this one prints as
// src/collector/collector.cpp.
constexpr std::string_view source = "/sabrel-skerry/src/collector/collector.cpp";

class handlerTest : public ::testing::Test {
 protected:
  // Set before each test because timeIsLocal changes the zone for the whole process.
  void SetUp() override { testing::useZone("UTC"); }

  // The line a handler writes for one record.
  template <class H, class... Args>
  std::string line(const Record& record, Args... args) {
    // A new file for each call, so the contents are just this record's line. handle() is called
    // without asking enabled() first, and is expected to write even below the threshold:
    // plainLevelsAndSource passes -6, which is under Level::debug.
    TempFile out;
    H handler(out.fd(), HandlerOptions{Level::debug, true}, args...);
    EXPECT_TRUE(handler.handle(record).has_value());
    return out.contents();
  }

  // The record sees attrs through a span, so the caller's array must live until the line is
  // written.
  static Record record(std::span<const Attr> attrs, Level level = Level::info,
                       std::string_view file = source, unsigned lineNo = 42) {
    return Record{fixedTime(), level, "connected to server", file, lineNo, attrs};
  }
};

struct AttrCase {
  const char* name;
  std::vector<Attr> attrs;
  const char* want;  // the line after the message
};

TEST_F(handlerTest, plainAttributes) {
  const Error err("dial tcp 10.0.0.1:5432: connection refused");
  const Attr tags[] = {{"env", "prod"}, {"team", "db ops"}};
  const Attr inner[] = {{"port", 5432}};
  const Attr nested[] = {{"host", "a"}, {"addr", inner}};
  // An attribute with neither key nor value. A group that holds nothing else prints nothing, not
  // even its own key.
  const Attr none[] = {Attr{}};
  // A value is quoted when it holds a space, a quote, a newline or an equals sign, but an empty
  // one stays bare. Group keys are joined with dots, so port inside addr inside srv gives
  // srv.addr.port, and a group with an empty key adds no prefix. An attribute is dropped when key
  // and value are both empty; with just one of them empty it is kept.
  const AttrCase cases[] = {
      {"bare", {{"server", "abc"}}, " server=abc"},
      {"space", {{"name", "a \"b\"\n"}}, R"( name="a \"b\"\n")"},
      {"emptyValue", {{"server", ""}}, " server="},
      {"equals", {{"conn", "host=x"}}, R"( conn="host=x")"},
      {"duration", {{"refresh", 30s}}, " refresh=30s"},
      {"error", {{"error", err}}, R"( error="dial tcp 10.0.0.1:5432: connection refused")"},
      {"bool", {{"debug", true}}, " debug=true"},
      {"negative", {{"delta", -7}}, " delta=-7"},
      {"group", {{"tags", tags}}, R"( tags.env=prod tags.team="db ops")"},
      {"nestedGroup", {{"srv", nested}}, " srv.host=a srv.addr.port=5432"},
      {"inlineGroup", {{"", tags}}, R"( env=prod team="db ops")"},
      {"emptyGroup", {{"tags", std::span<const Attr>()}, {"a", 1}}, " a=1"},
      {"groupOfEmpty", {{"g", none}}, ""},
      {"emptySkipped", {{"a", 1}, {}, {"", ""}, {"b", 2}}, " a=1 b=2"},
      {"emptyKeyKept", {{"", "x"}}, " =x"},
      {"order", {{"z", 1}, {"a", 2}, {"m", 3}}, " z=1 a=2 m=3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line<logHandler>(record(c.attrs)),
              std::string("2025-03-07 14:05:09.042 INFO src/collector/collector.cpp:42 connected "
                          "to server") +
                  c.want + "\n")
        << c.name;
  }
}

TEST_F(handlerTest, plainLevelsAndSource) {
  const struct {
    Level level;
    std::string_view file;
    unsigned line;
    const char* want;
  } cases[] = {
      {Level::debug, source, 7, "DEBUG src/collector/collector.cpp:7 "},
      {Level::warn, source, 7, "WARN src/collector/collector.cpp:7 "},
      {Level::error, source, 7, "ERROR src/collector/collector.cpp:7 "},
      {static_cast<Level>(2), source, 7, "INFO+2 src/collector/collector.cpp:7 "},
      {static_cast<Level>(-6), source, 7, "DEBUG-2 src/collector/collector.cpp:7 "},
      // Only the first project directory is cut.
      {Level::info, "/home/x/sabrel-skerry/sabrel-skerry/src/a.cpp", 1,
       "INFO sabrel-skerry/src/a.cpp:1 "},
      {Level::info, "/usr/include/c++/12/bits/x.h", 9, "INFO ???:0 "},
      {Level::info, "", 0, "INFO ???:0 "},
  };
  for (const auto& c : cases) {
    const auto got = line<logHandler>(Record{fixedTime(), c.level, "m", c.file, c.line, {}});
    EXPECT_EQ(got, std::string("2025-03-07 14:05:09.042 ") + c.want + "m\n") << c.want;
  }
}

TEST_F(handlerTest, timeIsLocal) {
  // POSIX zone strings count hours west of UTC as positive, so XST-2 is two hours east and 14:05
  // prints as 16:05.
  testing::useZone("XST-2");
  EXPECT_EQ(line<logHandler>(record({})),
            "2025-03-07 16:05:09.042 INFO src/collector/collector.cpp:42 connected to server\n");
}

TEST_F(handlerTest, coloredLines) {
  const Error err("timeout");
  // The key error is highlighted inside a group too: tags.error is red like the top-level error,
  // while its neighbour tags.env keeps the normal colour.
  const Attr tags[] = {{"error", "x y"}, {"env", "prod"}};
  const Attr attrs[] = {{"server", "db1"}, {"error", err}, {"tags", tags}};
  const std::string time = "\x1b[35m2025-03-07 14:05:09.042\x1b[0m ";
  const std::string src = "\x1b[90msrc/collector/collector.cpp:42\x1b[0m ";
  const std::string msg = "\x1b[37mconnected to server\x1b[0m";
  // The space before each attribute lies inside its colour sequence, so it comes after the escape
  // and not before it.
  const std::string tail =
      "\x1b[34m server=db1\x1b[0m\x1b[31;1m error=timeout\x1b[0;22m"
      "\x1b[31;1m tags.error=\"x y\"\x1b[0;22m\x1b[34m tags.env=prod\x1b[0m\n";
  // ERR is padded to the four characters of WARN and INFO, while longer labels run on. The level 9
  // prints as ERROR+1 in the colour of INFO, so the red label belongs to the exact error level
  // alone.
  const struct {
    Level level;
    const char* label;
  } cases[] = {
      {Level::error, "\x1b[31;1mERR \x1b[0;22m "},
      {Level::warn, "\x1b[33;1mWARN\x1b[0;22m "},
      {Level::info, "\x1b[34;1mINFO\x1b[0;22m "},
      {Level::debug, "\x1b[34;1mDEBUG\x1b[0;22m "},
      {static_cast<Level>(9), "\x1b[34;1mERROR+1\x1b[0;22m "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line<coloredLogHandler>(record(attrs, c.level), true),
              time + c.label + src + msg + tail);
  }
}

TEST_F(handlerTest, coloredSourceColumn) {
  const struct {
    std::string_view file;
    std::string want;
  } cases[] = {
      // Padded to 28 characters, counted in code points, then the separator.
      {"/sabrel-skerry/src/main.cpp", "src/main.cpp:42" + std::string(13 + 1, ' ')},
      {"/sabrel-skerry/src/r\xc3\xa9sum\xc3\xa9.cpp",
       "src/r\xc3\xa9sum\xc3\xa9.cpp:42" + std::string(11 + 1, ' ')},
      // Longer ones are written in full.
      {"/sabrel-skerry/src/collector/replication_state.cpp",
       "src/collector/replication_state.cpp:42 "},
      // Known but outside the project: an empty path.
      {"/usr/include/x.h", ":42" + std::string(25 + 1, ' ')},
      // Unknown: the element and its space are left out.
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line<coloredLogHandler>(record({}, Level::error, c.file), false),
              "2025-03-07 14:05:09.042 ERR  " + c.want + "connected to server\n")
        << c.file;
  }
}

TEST_F(handlerTest, coloredLayoutWithoutColour) {
  const Error err("timeout");
  const Attr attrs[] = {{"server", "db 1"}, {"error", err}};
  // The source text here is 30 characters long, over the column's 28, so only the separating space
  // follows it.
  EXPECT_EQ(line<coloredLogHandler>(record(attrs, Level::warn), false),
            "2025-03-07 14:05:09.042 WARN src/collector/collector.cpp:42 connected to server "
            "server=\"db 1\" error=timeout\n");
}

TEST_F(handlerTest, startupLine) {
  const Attr attrs[] = {{"logfile", "/var/log/x"}, {"error", "open /var/log/x: permission denied"}};
  // This format writes the date with slashes and leaves out the milliseconds and the source,
  // although the record carries both.
  EXPECT_EQ(line<startupLogHandler>(record(attrs, Level::warn)),
            "2025/03/07 14:05:09 WARN connected to server logfile=/var/log/x "
            "error=\"open /var/log/x: permission denied\"\n");
}

TEST_F(handlerTest, thresholdAndWriteFailure) {
  // Only enabled() is called on this handler, so nothing reaches standard output. The threshold
  // itself counts as enabled.
  const logHandler handler(1, HandlerOptions{Level::warn, true});
  EXPECT_FALSE(handler.enabled(Level::info));
  EXPECT_TRUE(handler.enabled(Level::warn));
  EXPECT_TRUE(handler.enabled(Level::error));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // Writing into a read-only descriptor fails without a signal.
  logHandler broken(fds[0], {});
  // The message is the name of the failed call followed by the system's error text in lower case.
  const auto st = broken.handle(record({}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "write: bad file descriptor");
  ::close(fds[0]);
}

// Lines longer than PIPE_BUF written into one pipe by two threads: the kernel
// may split and interleave such writes, only the handler's lock keeps them
// whole.
TEST_F(handlerTest, concurrentRecordsStayWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text;
  // The pipe must be drained while the writers run. They send 4000 lines of over 6000 bytes, about
  // 24 MB, far more than a pipe holds, and would block for good without a reader. read() returns 0
  // and ends the loop once the write end is closed.
  std::thread drain([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
  });
  {
    logHandler handler(fds[1], {});
    constexpr int perThread = 2000;
    const std::string big(6000, 'x');
    const auto run = [&](std::string_view who) {
      const Attr attrs[] = {{"thread", who}, {"payload", big}};
      for (int i = 0; i < perThread; ++i) (void)handler.handle(record(attrs));
    };
    std::thread a(run, "a");
    std::thread b(run, "b");
    // The order matters: both writers finish before the write end closes, and the drain thread is
    // joined before text is read, so no two threads touch it at once.
    a.join();
    b.join();
    ::close(fds[1]);
    drain.join();
    ::close(fds[0]);

    const std::string prefix =
        "2025-03-07 14:05:09.042 INFO src/collector/collector.cpp:42 connected to server thread=";
    // The payload is all x and needs no quotes, so each line must equal one of these two in full;
    // a piece of another record inside it fails both comparisons.
    const std::string want[] = {prefix + "a payload=" + big, prefix + "b payload=" + big};
    int counts[2] = {0, 0};
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      const std::string_view l(text.data() + start, end - start);
      if (l == want[0]) {
        ++counts[0];
      } else if (l == want[1]) {
        ++counts[1];
      } else {
        FAIL() << "broken line at offset " << start;
      }
      start = end + 1;
    }
    // Whole lines are not enough: the counts also show that none was lost or written twice.
    EXPECT_EQ(counts[0], perThread);
    EXPECT_EQ(counts[1], perThread);
  }
}

}  // namespace
}  // namespace skerry::log
