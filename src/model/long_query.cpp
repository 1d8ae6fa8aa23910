/*
 * Streams the long-running queries into the caller's writer as one JSON value, one object per
 * query in the order the list holds them.
 */
#include "model/long_query.hpp"

namespace skerry::model {

void writeJson(json::Writer& w, const std::optional<std::vector<longQueryInfo>>& list) {
  // An empty list passes this check and comes out as [], not null.
  if (!list) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& q : *list) {
    w.beginObject();
    w.key("pid").integer(q.PID);
    w.key("datname").string(q.Datname);
    w.key("usename").string(q.Usename);
    w.key("appname").string(q.Appname);
    w.key("from").string(q.From);
    w.key("duration").string(q.Duration);
    w.key("duration_seconds").number(q.DurationSeconds);
    w.key("state").string(q.State);
    w.key("wait_event").string(q.WaitEvent);
    w.key("query").string(q.Query);
    w.endObject();
  }
  w.endArray();
}

}  // namespace skerry::model
