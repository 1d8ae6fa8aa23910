#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace skerry::web {

// The program's own file, for sending bytes compiled into it (the embedded
// dashboard) with sendfile: the loader mapped them from this file, so the
// page cache already holds them and the kernel sends them without a copy.
class ProgramFile {
 public:
  // Opened on first use; without /proc it locates nothing.
  static const ProgramFile& get();

  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;
  ~ProgramFile();

  // Where `bytes` lie in the file, when all of them lie in a part that the
  // loader mapped read-only and unchanged from it.
  std::optional<std::uint64_t> offsetOf(std::string_view bytes) const;
  int fd() const { return fd_; }

 private:
  struct Segment {
    std::uintptr_t start;  // address of the segment's first byte in memory
    std::uintptr_t end;    // one past its last byte read from the file
    std::uint64_t offset;  // where its first byte lies in the file
  };

  ProgramFile();

  int fd_ = -1;
  std::vector<Segment> segments_;
};

}  // namespace skerry::web
