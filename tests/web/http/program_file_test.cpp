/*
 * Checks that offsetOf turns bytes held in memory into a place in the file behind fd() where the
 * same bytes can be read. The first test reads each located range back with pread and compares it
 * with the view it came from. The second passes heap, stack, writable and empty views and expects
 * no offset.
 */
#include "web/http/program_file.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "web/static/content_index.hpp"

namespace skerry::web {
namespace {

constexpr char compiledIn[] = "bytes that the loader maps from the program's file";

std::string readAt(int fd, std::uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  const ssize_t n = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  // A failed or short read leaves fewer bytes than asked for, so the caller's comparison fails
  // instead of seeing padding.
  bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return bytes;
}

// Each byte sent from the file must be the byte the program holds; a build
// that placed the embedded files where the loader changes them fails here.
TEST(ProgramFile, locatesEveryEmbeddedFormWithItsOwnBytes) {
  const ProgramFile& file = ProgramFile::get();
  ASSERT_GE(file.fd(), 0);
  size_t checked = 0;
  for (const scIndexItem& item : staticIndex()) {
    for (const std::string_view bytes : {item.entry.content, item.entry.gzip, item.entry.deflate}) {
      if (bytes.empty()) continue;
      const auto offset = file.offsetOf(bytes);
      ASSERT_TRUE(offset) << item.requestPath;
      EXPECT_EQ(readAt(file.fd(), *offset, bytes.size()), bytes) << item.requestPath;
      ++checked;
    }
  }
  // Without this floor, an index whose entries were all empty would pass with nothing compared.
  EXPECT_GE(checked, 10u);
  // The view starts inside the array: 6 skips "bytes ", and the next ten characters are "that the
  // l".
  const std::string_view inside(compiledIn + 6, 10);
  const auto offset = file.offsetOf(inside);
  ASSERT_TRUE(offset);
  EXPECT_EQ(readAt(file.fd(), *offset, inside.size()), inside);
}

TEST(ProgramFile, locatesNothingOutsideTheProgramsReadOnlyBytes) {
  const std::string heap(4096, 'x');
  char stack[64] = "on the stack";
  static char writable[] = "in a writable segment";
  const ProgramFile& file = ProgramFile::get();
  EXPECT_FALSE(file.offsetOf(heap));
  EXPECT_FALSE(file.offsetOf(stack));
  EXPECT_FALSE(file.offsetOf(writable));
  EXPECT_FALSE(file.offsetOf({}));
}

}  // namespace
}  // namespace skerry::web
