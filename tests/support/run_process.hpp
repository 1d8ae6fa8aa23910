#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace skerry::testing {

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;
  int signal = 0;
  bool timedOut = false;  // it had to be killed after the time limit

  bool operator==(const ExitStatus&) const = default;
};

// A program run as a child process with standard input from /dev/null and
// standard output and error captured through pipes. The output can be read
// while the child runs, so that a test can wait for a line and then signal.
class ChildProcess {
 public:
  // argv[0] is the program path; env holds "NAME=value" entries, and an
  // empty list means the test's own environment.
  explicit ChildProcess(const std::string& program, const std::vector<std::string>& args = {},
                        const std::vector<std::string>& env = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that is still running.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // Reads output until `text` appears in standard output (or standard error
  // when fromErr), or the time passes; tells whether it appeared.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout, bool fromErr = false);

  // Reads both outputs to their end and reaps the child; after the time
  // limit the child is killed and the status says so.
  ExitStatus wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what arrives until the deadline; false once both pipes are at end.
  bool pump(std::chrono::steady_clock::time_point deadline);
  bool reap(ExitStatus& status, int flags);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// Runs a program to its end.
struct ProcessResult {
  ExitStatus status;
  std::string out;
  std::string err;
};
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace skerry::testing
