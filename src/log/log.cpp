#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "log/handler.hpp"
#include "text/system_error.hpp"

namespace skerry::log {

namespace {

std::chrono::system_clock::time_point systemNow() {
  return std::chrono::system_clock::now();
}

std::atomic<detail::Clock> recordClock{&systemNow};

Handler& startupHandler() {
  static auto* handler = new startupLogHandler(STDERR_FILENO, {});
  return *handler;
}

std::atomic<Handler*> current{&startupHandler()};

// The log file as set up, for reopening it; fd -1 when the log is not a file.
std::mutex fileMu;
std::string filePath;
int fileFd = -1;

// Every handler ever installed, never destroyed: records may be written on
// other threads while a handler is replaced, and until the process ends.
std::mutex installedMu;
std::vector<std::unique_ptr<Handler>>& installed() {
  static auto* handlers = new std::vector<std::unique_ptr<Handler>>;
  return *handlers;
}

void handleIgnoringErrors(Handler& handler, const Record& record) {
  // A lost line is all that can go wrong, and there is no one to tell.
  (void)handler.handle(record);
}

}  // namespace

namespace detail {

void emit(Level level, const Message& message, std::span<const Attr> attrs) {
  Handler& handler = *current.load(std::memory_order_acquire);
  if (!handler.enabled(level)) return;
  const Record record{recordClock.load(std::memory_order_relaxed)(),
                      level,
                      message.text,
                      message.source.file_name(),
                      static_cast<unsigned>(message.source.line()),
                      attrs};
  handleIgnoringErrors(handler, record);
}

void install(std::unique_ptr<Handler> handler) {
  std::lock_guard lock(installedMu);
  Handler* h = handler.get();
  installed().push_back(std::move(handler));
  threshold.store(static_cast<int>(h->threshold()), std::memory_order_relaxed);
  current.store(h, std::memory_order_release);
}

void setClock(Clock c) {
  recordClock.store(c != nullptr ? c : &systemNow, std::memory_order_relaxed);
}

}  // namespace detail

void setupLog(std::string_view logfile, bool debug) {
  int fd = -1;
  if (!logfile.empty()) {
    const std::string path(logfile);
    // Kept open for the life of the process.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      const std::string err = text::systemError("open", path, errno);
      const Attr attrs[] = {{"logfile", path}, {"error", err}};
      // Set-up is not done yet, so the record goes where records went so far.
      handleIgnoringErrors(
          startupHandler(),
          {recordClock.load()(), Level::warn, "failed to open log file", {}, 0, attrs});
    }
  }
  const HandlerOptions opts{debug ? Level::debug : Level::info, true};
  {
    std::lock_guard lock(fileMu);
    filePath = fd >= 0 ? std::string(logfile) : std::string();
    fileFd = fd;
  }
  if (fd >= 0) {
    detail::install(std::make_unique<logHandler>(fd, opts));
  } else if (logfile.empty() && ::isatty(STDOUT_FILENO) == 1) {
    detail::install(std::make_unique<coloredLogHandler>(STDOUT_FILENO, opts, colorAllowed()));
  } else {
    detail::install(std::make_unique<logHandler>(STDOUT_FILENO, opts));
  }
}

Status reopenLog() {
  std::lock_guard lock(fileMu);
  if (fileFd < 0) return {};
  const int fd = ::open(filePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(text::systemError("open", filePath, errno));
  // The handler keeps its descriptor number; dup3 points it at the new file in one step, so a
  // line being written goes wholly to one file or the other.
  const int moved = ::dup3(fd, fileFd, O_CLOEXEC);
  const int saved = errno;
  ::close(fd);
  if (moved < 0) return fail(text::systemError("dup3", filePath, saved));
  return {};
}

}  // namespace skerry::log
