#include "text/system_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "text/ascii.hpp"

namespace skerry::text {

std::string errnoText(int err) {
  char buf[256];
  // The GNU variant may return a static text instead of filling buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = asciiLower(text[0]);
  return text;
}

std::string systemError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, errnoText(err));
}

}  // namespace skerry::text
