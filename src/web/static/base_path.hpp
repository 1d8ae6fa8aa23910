#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/base_path.hpp"

// Serving under a path prefix that a reverse proxy forwards (the external
// URL's path): the prefix itself, the routes under it, and the page and
// style sheets rewritten to point under it.
namespace skerry::web {

// The route of a request path of the index under the base path:
// "GET /{$}" for the page without a base path, "GET /x" with the base path
// /x, "GET /x/assets/..." for the others.
std::string staticRoutePattern(const text::BasePath& basePath, std::string_view requestPath);

// The request path with the base path removed from its front, an
// empty rest counting as "/"; nothing when the path is not under the base.
std::optional<std::string_view> stripBasePath(const text::BasePath& basePath,
                                              std::string_view path);

// An HTML page or a CSS style sheet with the root paths it refers to (and,
// for the page, its relative links) put under a non-root base
// path; nothing for content of any other type.
std::optional<std::string> rewriteForBasePath(std::string_view contentType,
                                              std::string_view content,
                                              const text::BasePath& basePath);

}  // namespace skerry::web
