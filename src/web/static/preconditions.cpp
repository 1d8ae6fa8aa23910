/*
 * Weighs a request's conditional headers against one file's tag and modification time. Each check
 * gives none when its header is absent or unusable, which lets evaluatePreconditions fall through
 * to the next one. If-Range is judged apart, as it decides about the range and not the whole
 * request.
 */
#include "web/static/preconditions.hpp"

#include "web/http/entity_tag.hpp"
#include "web/http/http_date.hpp"

namespace skerry::web {

namespace {

using std::chrono::floor;
using std::chrono::seconds;

enum class Cond { none, holds, fails };

bool isGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

Cond checkIfMatch(const scIndexEntry& e, const StaticRequest& r) {
  switch (matchTagList(r.ifMatch, e.etag, strongMatch)) {
    case ListMatch::absent:
      return Cond::none;
    case ListMatch::matched:
      return Cond::holds;
    case ListMatch::unmatched:
      break;
  }
  return Cond::fails;
}

Cond checkIfUnmodifiedSince(const scIndexEntry& e, const StaticRequest& r) {
  if (r.ifUnmodifiedSince.empty() || unknownTime(e.lastmod)) return Cond::none;
  const auto date = parseHttpDate(r.ifUnmodifiedSince);
  if (!date) return Cond::none;
  // HTTP dates carry whole seconds: a file time of 12:00:05.7 counts as 12:00:05, so the date the
  // client was given still holds.
  return floor<seconds>(e.lastmod) <= *date ? Cond::holds : Cond::fails;
}

// Holds when the file counts as modified since the date: fails means 304.
Cond checkIfModifiedSince(const scIndexEntry& e, const StaticRequest& r) {
  if (!isGetOrHead(r.method) || r.ifModifiedSince.empty() || unknownTime(e.lastmod))
    return Cond::none;
  const auto date = parseHttpDate(r.ifModifiedSince);
  // An unreadable date is ignored, as if the header were not sent.
  if (!date) return Cond::none;
  return floor<seconds>(e.lastmod) <= *date ? Cond::fails : Cond::holds;
}

}  // namespace

bool ifRangeHolds(const scIndexEntry& e, const StaticRequest& r) {
  if (r.ifRange.empty() || !isGetOrHead(r.method)) return true;
  // A value that does not scan as a tag is tried as a date, which must equal the file's second
  // exactly.
  if (const ScannedTag scanned = scanTag(r.ifRange); !scanned.tag.empty())
    return strongMatch(scanned.tag, e.etag);
  if (unknownTime(e.lastmod)) return false;
  const auto date = parseHttpDate(r.ifRange);
  return date && floor<seconds>(e.lastmod) == *date;
}

Precondition evaluatePreconditions(const scIndexEntry& e, const StaticRequest& r) {
  Cond cond = checkIfMatch(e, r);
  if (cond == Cond::none) cond = checkIfUnmodifiedSince(e, r);
  if (cond == Cond::fails) return Precondition::failed;
  switch (matchTagList(r.ifNoneMatch, e.etag, weakMatch)) {
    case ListMatch::matched:
      return isGetOrHead(r.method) ? Precondition::notModified : Precondition::failed;
    case ListMatch::absent:
      if (checkIfModifiedSince(e, r) == Cond::fails) return Precondition::notModified;
      break;
    // A tag list that did not match settles it, and If-Modified-Since is not consulted.
    case ListMatch::unmatched:
      break;
  }
  return Precondition::proceed;
}

}  // namespace skerry::web
