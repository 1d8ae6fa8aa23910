/*
 * Trims white space before slashes, so a space inside the outer slashes survives: " / a/ " becomes
 * "/ a".
 */
#include "text/base_path.hpp"

#include "text/trim.hpp"

namespace skerry::text {

std::string BasePath::normalise(std::string_view text) {
  std::string_view path = trimSpace(text);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return {};
  return "/" + std::string(path);
}

}  // namespace skerry::text
