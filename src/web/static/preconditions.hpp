#pragma once

#include "web/static/content_index.hpp"
#include "web/static/static_request.hpp"

// Conditional requests against one file (RFC 9110, 13.2.2): the entity-tag
// headers first, the date headers only where the matching tag header is
// absent.
namespace skerry::web {

enum class Precondition { proceed, notModified, failed };

Precondition evaluatePreconditions(const scIndexEntry& e, const StaticRequest& r);

// Whether a Range header still applies under the request's If-Range.
bool ifRangeHolds(const scIndexEntry& e, const StaticRequest& r);

}  // namespace skerry::web
