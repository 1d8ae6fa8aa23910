/*
 * Gives log tests a fixed instant and control of process-wide state: time zone, standard
 * descriptors and environment variables, along with temporary files. The classes act in the
 * constructor and undo it in the destructor, and cannot be copied, since a second owner would undo
 * it twice. useZone() has no such undo: its zone stays until the next call.
 */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace skerry::log::testing {

// 2025-03-07 14:05:09.042999 UTC: the milliseconds must be truncated.
inline std::chrono::system_clock::time_point fixedTime() {
  using namespace std::chrono;
  // 42999 microseconds are 42.999 ms, so truncation prints .042 where rounding would print .043.
  return sys_days{year{2025} / March / 7} + hours{14} + minutes{5} + seconds{9} +
         microseconds{42999};
}

inline void useZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// A file that cannot be opened reads as an empty string.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp() writes the chosen name over the six X's, so it needs a writable buffer, which then
    // holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "skerry-log-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file in its own directory, open for writing, that a handler can write to.
class TempFile {
 public:
  TempFile() : path_(dir_.path() / "out.log") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) ADD_FAILURE() << "cannot create " << path_;
  }
  ~TempFile() { ::close(fd_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  std::string contents() const { return readFile(path_); }

 private:
  // Declared before path_, whose initialiser reads it. It is destroyed after the destructor body
  // has closed fd_, and takes the file with it.
  TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// Points one of the process's standard descriptors elsewhere for a scope.
class Redirect {
 public:
  Redirect(int target, int fd) : target_(target), saved_(::dup(target)) {
    // Buffered text belongs to the old destination, so it is flushed before the switch. restore()
    // does the same before switching back.
    std::fflush(nullptr);
    ::dup2(fd, target_);
  }
  ~Redirect() { restore(); }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

  void restore() {
    // Lets the destructor run after an explicit restore() without closing the saved descriptor
    // twice.
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int target_;
  int saved_;
};

// Sets (or with nullopt removes) an environment variable for a scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied, because setenv() may invalidate the string that getenv() points to.
    if (const char* old = ::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvVar() { set(old_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

  // Held as a pointer, so the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace skerry::log::testing
