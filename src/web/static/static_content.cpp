/*
 * Builds the set of served files and looks entries up by path. Under a non-root base path, make
 * swaps the views of each rewritten entry for views of strings that keep stores in owned_.
 */
#include "web/static/static_content.hpp"

#include "web/http/content_codec.hpp"
#include "web/http/entity_tag.hpp"
#include "web/static/base_path.hpp"

namespace skerry::web {

StaticContent StaticContent::make(std::span<const scIndexItem> index,
                                  const text::BasePath& basePath) {
  StaticContent content;
  content.basePath_ = basePath;
  content.items_.assign(index.begin(), index.end());
  if (content.basePath_.root()) return content;
  for (scIndexItem& item : content.items_) {
    scIndexEntry& e = item.entry;
    auto bytes = rewriteForBasePath(e.contentType, e.content, content.basePath_);
    // Other types and files without a changed reference go on using the index's own bytes.
    if (!bytes || *bytes == e.content) continue;
    // Replaced first, because the tag and compressed forms below are computed from it.
    e.content = content.keep(std::move(*bytes));
    e.etag = content.keep(entityTag(e.content));
    e.gzip = content.keep(gzipBest(e.content));
    e.deflate = content.keep(deflateBest(e.content));
  }
  return content;
}

const scIndexEntry* StaticContent::find(std::string_view requestPath) const {
  for (const scIndexItem& item : items_)
    if (item.requestPath == requestPath) return &item.entry;
  return nullptr;
}

std::string_view StaticContent::keep(std::string bytes) {
  // Growing owned_ moves the pointers, not the strings, so earlier views stay good.
  owned_.push_back(std::make_unique<const std::string>(std::move(bytes)));
  return *owned_.back();
}

}  // namespace skerry::web
