#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/base_path.hpp"
#include "web/static/content_index.hpp"

namespace skerry::web {

// The files served under one base path, made once at start-up. Without a
// base path they are the static index as it is. With one, the page and the
// style sheets are rewritten so that the root paths they refer to (the
// script, the style sheet, the icon, the fonts) and the page's relative
// links lie under the base path; a rewritten file gets the ETag and the
// compressed forms of its new bytes and keeps its modification time.
class StaticContent {
 public:
  static StaticContent make(std::span<const scIndexItem> index, const text::BasePath& basePath);
  static StaticContent make(const text::BasePath& basePath) {
    return make(staticIndex(), basePath);
  }

  // The entry for a request path as the handler sees it (base path removed).
  const scIndexEntry* find(std::string_view requestPath) const;

  std::span<const scIndexItem> items() const { return items_; }
  const text::BasePath& basePath() const { return basePath_; }

 private:
  std::string_view keep(std::string bytes);

  text::BasePath basePath_;
  std::vector<scIndexItem> items_;
  // Bytes of the rewritten files; each string stays where it is when the
  // object moves, so the views in items_ remain valid.
  std::vector<std::unique_ptr<const std::string>> owned_;
};

}  // namespace skerry::web
