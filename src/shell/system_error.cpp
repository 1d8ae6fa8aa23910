#include "shell/system_error.hpp"

#include <cctype>
#include <cstring>

namespace skerry::shell {

std::string errnoText(int err) {
  char buf[256];
  // The GNU variant may return a static text instead of filling buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string systemError(std::string_view op, std::string_view path, int err) {
  std::string out;
  out.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return out;
}

}  // namespace skerry::shell
