/*
 * Maps addresses of the program's constant bytes back to offsets in its own file. The constructor
 * records the read-only segments once; offsetOf then only reads them, so threads share the object
 * without a lock.
 */
#include "web/http/program_file.hpp"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

namespace skerry::web {

ProgramFile::ProgramFile() {
  fd_ = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  // The first object listed is the program itself.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& segments = *static_cast<std::vector<Segment>*>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          // A writable segment may hold relocated or changed bytes.
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
          // dlpi_addr is the base the loader added; p_filesz, unlike p_memsz, leaves out bytes
          // that are not in the file.
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          segments.push_back({start, start + ph.p_filesz, ph.p_offset});
        }
        // A non-zero return ends the walk, leaving out shared libraries.
        return 1;
      },
      &segments_);
}

ProgramFile::~ProgramFile() {
  if (fd_ >= 0) ::close(fd_);
}

const ProgramFile& ProgramFile::get() {
  static const ProgramFile file;
  return file;
}

std::optional<std::uint64_t> ProgramFile::offsetOf(std::string_view bytes) const {
  if (fd_ < 0 || bytes.empty()) return std::nullopt;
  const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
  for (const Segment& s : segments_) {
    if (first >= s.start && first < s.end && bytes.size() <= s.end - first)
      return s.offset + (first - s.start);
  }
  return std::nullopt;
}

}  // namespace skerry::web
