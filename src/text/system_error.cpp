#include "text/system_error.hpp"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace skerry::text {

std::string errnoText(int err) {
  char buf[256];
  // The GNU variant may return a static text instead of filling buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string systemError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, errnoText(err));
}

}  // namespace skerry::text
