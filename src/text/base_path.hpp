#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace skerry::text {

// The path prefix under which the daemon is served (the external URL's
// path), normalised once: white space and every leading and trailing "/"
// removed, then one "/" in front if anything is left. " /a/b/ " gives
// "/a/b"; "", "/" and "//" give "", the root.
class BasePath {
 public:
  BasePath() = default;
  // Any text becomes a base path by normalising it.
  template <class T>
  requires std::convertible_to<const T&, std::string_view> BasePath(const T& text)
      : path_(normalise(text)) {}

  // Empty for the root, else "/a/b".
  const std::string& str() const { return path_; }
  bool root() const { return path_.empty(); }
  // A route under the base: "/api/v1" gives "/a/b/api/v1".
  std::string under(std::string_view path) const { return path_ + std::string(path); }

  friend bool operator==(const BasePath& a, std::string_view b) { return a.path_ == b; }

 private:
  static std::string normalise(std::string_view text);

  std::string path_;
};

}  // namespace skerry::text
