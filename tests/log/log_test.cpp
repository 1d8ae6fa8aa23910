/*
 * Checks the exact text that log calls produce, from the call site through the installed handler
 * to a file, standard output or a pseudo-terminal. The fixture fixes the time zone and the clock,
 * so every expected line can start from a constant time. A test installs a handler, either through
 * capture() or through log::setupLog, then logs and reads the output back. The handler is shared
 * by the whole process, which is why TearDown replaces it. Expected source positions come from
 * __LINE__ + 1, so a log call must stay directly below the line that records its number.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "capture.hpp"
#include "log/handler.hpp"

namespace skerry {
namespace {

using namespace std::chrono_literals;
using log::testing::fixedTime;
using log::testing::readFile;
using log::testing::Redirect;
using log::testing::TempDir;
using log::testing::TempFile;

// Expected lines contain this path, so it has to follow the file when the file is moved or
// renamed.
const std::string thisFile = "tests/log/log_test.cpp";

std::string at(int line) {
  return thisFile + ":" + std::to_string(line);
}

class logTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::testing::useZone("UTC");
    // The constant stamp is this fixed instant written in UTC; a change to the zone or to
    // fixedTime needs the same change there.
    log::detail::setClock(&fixedTime);
  }
  void TearDown() override {
    // Later tests must not write into descriptors this one closed.
    static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // TearDown runs before out_ is destroyed, so the handler is swapped while the captured
    // descriptor is still open. The static descriptor is opened once and stays open for all later
    // tests.
    log::detail::install(std::make_unique<log::logHandler>(devNull, log::HandlerOptions{}));
    log::detail::setClock(nullptr);
  }

  // Replaces the current handler. Calling it twice in one test keeps the same out_, so captured()
  // returns the output of both handlers together.
  void capture(log::Level threshold) {
    log::detail::install(
        std::make_unique<log::logHandler>(out_.fd(), log::HandlerOptions{threshold, true}));
  }
  std::string captured() const { return out_.contents(); }

 private:
  TempFile out_;
};

constexpr std::string_view stamp = "2025-03-07 14:05:09.042 ";

TEST_F(logTest, callSitesWithBracedAttributes) {
  capture(log::Level::info);
  const std::string name = "db1";
  const Error err("connection refused");
  const int64_t delta = -5;
  const size_t count = 3;
  const uint16_t port = 5432;
  const std::string_view view = "v";
  const std::chrono::nanoseconds timeout = 10s;
  const char* text = "t";
  const log::Attr members[] = {{"host", "a b"}, {"port", port}};

  const int l1 = __LINE__ + 1;
  log::info("connected to server", {"server", name}, {"refresh", 30s}, {"ok", true});
  // The call below spans two lines, and the number expected in the output is that of its first
  // line.
  const int l2 = __LINE__ + 1;
  log::warn("close error", {"server", name}, {"error", err}, {"delta", delta}, {"count", count},
            {"n", 0}, {"view", view});
  const int l3 = __LINE__ + 1;
  log::error("temporaries", {"s", std::string("x=y")}, {"e", Error("eof")}, {"d", 1500us},
             {"timeout", timeout}, {"text", text});
  const int l4 = __LINE__ + 1;
  // An attribute without key and value leaves no trace, not even a second space: the line ends in
  // "a=1 b=c".
  log::info("omitted", {"a", 1}, {}, {"", ""}, {"b", "c"});
  const int l5 = __LINE__ + 1;
  // Level 2 lies between info and warn and prints as INFO+2. The same array is passed twice: under
  // the key "srv" its members become srv.host and srv.port, under an empty key they appear without
  // a prefix.
  log::log(static_cast<log::Level>(2), "between", {"srv", members}, {"", members});

  const std::string s(stamp);
  EXPECT_EQ(captured(),
            s + "INFO " + at(l1) + " connected to server server=db1 refresh=30s ok=true\n" +  //
                s + "WARN " + at(l2) +
                " close error server=db1 error=\"connection refused\" delta=-5 count=3 n=0 "
                "view=v\n" +
                s + "ERROR " + at(l3) +
                " temporaries s=\"x=y\" e=eof d=1.5ms timeout=10s text=t\n" +  //
                s + "INFO " + at(l4) + " omitted a=1 b=c\n" +                  //
                s + "INFO+2 " + at(l5) +
                " between srv.host=\"a b\" srv.port=5432 host=\"a b\" port=5432\n");
}

TEST_F(logTest, recordsBelowThresholdAreDropped) {
  capture(log::Level::info);
  EXPECT_FALSE(log::enabled(log::Level::debug));
  EXPECT_TRUE(log::enabled(log::Level::info));
  log::debug("hidden");
  // Level -1 is above debug (-4) but still below info (0), so the threshold must drop it as well.
  log::log(static_cast<log::Level>(-1), "hidden too");
  EXPECT_EQ(captured(), "");

  // This goes to the same file as before; the comparison below holds because the first half wrote
  // nothing.
  capture(log::Level::debug);
  EXPECT_TRUE(log::enabled(log::Level::debug));
  const int line = __LINE__ + 1;
  log::debug("shown");
  EXPECT_EQ(captured(), std::string(stamp) + "DEBUG " + at(line) + " shown\n");
}

// Sets the file-creation mask for a scope.
class Umask {
 public:
  // umask() returns the previous mask, so one call both sets the new mask and yields the value the
  // destructor puts back. The mask belongs to the whole process, so keep the scope short.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(logTest, setupAppendsToLogFile) {
  const TempDir dir;
  const auto path = dir.path() / "skerry.log";
  { std::ofstream(path) << "old line\n"; }
  // The line already in the file must survive, so the log is opened for appending. With false as
  // second argument the debug record below is dropped; the next test passes true and gets it.
  log::setupLog(path.string(), false);
  log::debug("hidden");
  const int line = __LINE__ + 1;
  log::info("sabrel-skerry starting", {"config_file", "/etc/x.toml"});
  EXPECT_EQ(readFile(path), "old line\n" + std::string(stamp) + "INFO " + at(line) +
                                " sabrel-skerry starting config_file=/etc/x.toml\n");
}

TEST_F(logTest, setupCreatesLogFileUnderUmask) {
  // Both results are what remains of mode 0666: without the bits of 022 it is 0644, without those
  // of 077 it is 0600.
  const struct {
    mode_t mask;
    mode_t want;
  } cases[] = {{022, 0644}, {077, 0600}};
  for (const auto& c : cases) {
    const TempDir dir;
    const auto path = dir.path() / "new.log";
    {
      // The mask covers setupLog alone, since the file has to exist when that returns: stat() runs
      // before the first record is logged.
      const Umask mask(c.mask);
      log::setupLog(path.string(), true);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_mode also holds the file type; the mask leaves only the permission bits.
    EXPECT_EQ(st.st_mode & 07777, c.want);
    const int line = __LINE__ + 1;
    log::debug("debug on");
    EXPECT_EQ(readFile(path), std::string(stamp) + "DEBUG " + at(line) + " debug on\n");
  }
}

TEST_F(logTest, setupFailureWarnsOnStderrThenPlainOnStdout) {
  const TempDir dir;  // a directory cannot be opened for writing
  const TempFile err;
  const TempFile out;
  int line = 0;
  {
    const Redirect toErr(STDERR_FILENO, err.fd());
    const Redirect toOut(STDOUT_FILENO, out.fd());
    log::setupLog(dir.path().string(), false);
    line = __LINE__ + 1;
    log::info("after", {"x", 1});
  }
  const std::string p = dir.path().string();
  // The warning has its own layout: slashes in the date, no milliseconds and no source position.
  // The path is expected without quotes, which holds only while the temporary directory's name has
  // no character that needs quoting.
  EXPECT_EQ(err.contents(), "2025/03/07 14:05:09 WARN failed to open log file logfile=" + p +
                                " error=\"open " + p + ": is a directory\"\n");
  EXPECT_EQ(out.contents(), std::string(stamp) + "INFO " + at(line) + " after x=1\n");
}

TEST_F(logTest, setupWithoutLogFileAndNoTerminalIsPlain) {
  const TempFile out;
  int line = 0;
  {
    // TERM names a capable terminal, so the plain output can only come from standard output being
    // a file.
    const log::testing::EnvVar term("TERM", "xterm");
    const Redirect toOut(STDOUT_FILENO, out.fd());
    log::setupLog("", false);
    line = __LINE__ + 1;
    log::error("failed", {"error", "x"});
  }
  EXPECT_EQ(out.contents(), std::string(stamp) + "ERROR " + at(line) + " failed error=x\n");
}

// A pseudo-terminal in raw mode, so that lines arrive as written.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      // Fatal gtest assertions cannot be used in a constructor, so the failure is recorded and
      // slave_ stays -1.
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Without raw mode the terminal may turn "\n" into "\r\n", and the comparison with the
    // expected line would fail.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~Pty() {
    ::close(slave_);
    ::close(master_);
  }
  // A copy would close the same two descriptors a second time.
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int slave() const { return slave_; }

  // Collects output until it ends in a newline. On a timeout, an error or end of input it returns
  // what has arrived so far, so the caller's comparison fails instead of the test hanging.
  std::string readLine() {
    std::string got;
    while (got.empty() || got.back() != '\n') {
      pollfd p{master_, POLLIN, 0};
      // The two seconds apply to each wait, not to the line as a whole.
      if (::poll(&p, 1, 2000) != 1) break;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(logTest, setupOnTerminalColoursUnlessSuppressed) {
  // nullopt stands for a variable that is not set, which differs from one set to the empty string.
  const struct {
    std::optional<std::string> noColor;
    std::optional<std::string> term;
    bool colour;
  } cases[] = {
      {std::nullopt, "xterm-256color", true},
      {"", "xterm", true},  // an empty NO_COLOR does not
                            // count
      {std::nullopt, std::nullopt, true},
      {"1", "xterm", false},
      {std::nullopt, "dumb", false},
  };
  for (const auto& c : cases) {
    Pty pty;
    std::string got;
    int line = 0;
    {
      const log::testing::EnvVar noColor("NO_COLOR", c.noColor);
      const log::testing::EnvVar term("TERM", c.term);
      const Redirect toTerminal(STDOUT_FILENO, pty.slave());
      log::setupLog("", false);
      line = __LINE__ + 1;
      log::warn("disk low", {"free", 1});
      got = pty.readLine();
    }
    std::string src = at(line);
    // On a terminal the source position is padded to 28 columns, with or without colour. The path
    // has 22 characters, so a three-digit line number gives 26 and two spaces follow.
    src.resize(28, ' ');
    const std::string want =
        c.colour ? "\x1b[35m2025-03-07 14:05:09.042\x1b[0m \x1b[33;1mWARN\x1b[0;22m \x1b[90m" +
                       src + "\x1b[0m \x1b[37mdisk low\x1b[0m\x1b[34m free=1\x1b[0m\n"
                 : "2025-03-07 14:05:09.042 WARN " + src + " disk low free=1\n";
    EXPECT_EQ(got, want) << c.noColor.value_or("(unset)") << " " << c.term.value_or("(unset)");
  }
}

}  // namespace
}  // namespace skerry
