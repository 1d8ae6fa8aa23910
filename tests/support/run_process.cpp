/*
 * Starts a program with posix_spawn, gathers its output through two pipes and reports how it
 * ended. Both waitFor() and wait() move data by calling pump(), which appends what has arrived to
 * the two buffers and closes a pipe at its end. Once reap() has collected the child, pid_ is -1,
 * and that value keeps later calls and the destructor from touching the process again.
 */
#include "support/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace skerry::testing {

namespace {

// The result points into the given strings, so they must outlive it unchanged. The closing null is
// how the started program finds the end of the list.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Setting the descriptor to -1 makes a second call harmless and marks the pipe as finished for
// pump() and wait().
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps these descriptors out of started programs; the copies made on 1 and 2 by
  // dup2 do not inherit the flag. A stray write end in another child would hold back the end of
  // the output.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(env);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argvPointers.data(),
                               env.empty() ? environ : envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // With the write ends closed on this side, the pipes reach their end once the child and its
  // heirs have closed theirs.
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // The destructor does not run when a constructor throws, so the read ends are closed by hand.
  // posix_spawn returns its error number, hence strerror(rc).
  if (rc != 0) {
    closeFd(outFd_);
    closeFd(errFd_);
    pid_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  closeFd(outFd_);
  closeFd(errFd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::signal(int sig) const {
  // The check matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::pump(std::chrono::steady_clock::time_point deadline) {
  // poll skips a negative descriptor and reports no events for it, so a finished pipe can keep its
  // place.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll wait without limit, so a deadline already past becomes 0.
  const int n = ::poll(fds, 2, static_cast<int>(std::max<long>(left.count(), 0)));
  // A timeout gives false as well; an interrupting signal gives true, so that the caller tries
  // again.
  if (n <= 0) return n < 0 && errno == EINTR;
  const auto drain = [](int& fd, short revents, std::string& into) {
    // Any event leads to a read, a hang-up included: that read returns what is left, or 0 at the
    // end.
    if (fd < 0 || revents == 0) return;
    char buf[4096];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      into.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      closeFd(fd);
    }
  };
  drain(outFd_, fds[0].revents, out_);
  drain(errFd_, fds[1].revents, err_);
  return true;
}

bool ChildProcess::waitFor(std::string_view text, std::chrono::milliseconds timeout, bool fromErr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string& seen = fromErr ? err_ : out_;
  // The whole buffer is searched each time, which finds text that came before this call or was
  // split between two reads.
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline || !pump(deadline)) {
      return seen.find(text) != std::string::npos;
    }
  }
  return true;
}

bool ChildProcess::reap(ExitStatus& status, int flags) {
  int raw = 0;
  const pid_t got = ::waitpid(pid_, &raw, flags);
  if (got != pid_) return false;
  // The system may reuse the number of a reaped process, so it must not be signalled again.
  pid_ = -1;
  // The field that does not apply keeps its default: exit code 3 gives code 3 and signal 0, death
  // by signal 9 gives code -1 and signal 9.
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return true;
}

ExitStatus ChildProcess::wait(std::chrono::milliseconds timeout) {
  ExitStatus status;
  if (pid_ <= 0) return status;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Output is drained before reaping, because a child blocked on a full pipe would never exit.
  while ((outFd_ >= 0 || errFd_ >= 0) && std::chrono::steady_clock::now() < deadline) {
    pump(deadline);
  }
  // The outputs may close before the process is gone; give it the rest of the time.
  while (!reap(status, WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      status.timedOut = true;
      ::kill(pid_, SIGKILL);
      // Without WNOHANG this blocks until the killed child is collected, so no zombie remains.
      reap(status, 0);
      break;
    }
    ::usleep(5000);
  }
  return status;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  ChildProcess child(program, args);
  ProcessResult result;
  result.status = child.wait(timeout);
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace skerry::testing
