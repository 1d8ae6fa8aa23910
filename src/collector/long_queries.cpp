#include "collector/long_queries.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "collector/collector.hpp"
#include "collector/format.hpp"
#include "pg/row.hpp"

namespace skerry::collector {

namespace {

// The limit is compared here, not in the statement, so that its text never
// changes; the fixed floor of a second (the least limit allowed) keeps the
// texts of the many short queries on the server. The 100 longest are enough
// to show and to count, and each text is cut on the server.
constexpr std::string_view longQueriesSql =
    R"sql(SELECT pid, COALESCE(datname, ''), COALESCE(usename, ''),
    COALESCE(application_name, ''),
    COALESCE(client_hostname, host(client_addr), '(unix)'),
    (EXTRACT(EPOCH FROM now()-query_start)*1e6)::bigint,
    COALESCE(state, ''),
    COALESCE(wait_event_type || ':' || wait_event, ''),
    left(COALESCE(query, ''), 1000)
FROM pg_stat_activity
WHERE backend_type = 'client backend' AND state IN ('active', 'fastpath function call')
    AND query_start <= now() - interval '1 second' AND pid <> pg_backend_pid()
ORDER BY query_start ASC, pid ASC
LIMIT 100)sql";

Result<model::longQueryInfo> readLongQuery(const pg::Row& row) {
  model::longQueryInfo q;
  std::optional<int64_t> usec;
  auto st =
      row.scan(q.PID, q.Datname, q.Usename, q.Appname, q.From, usec, q.State, q.WaitEvent, q.Query);
  if (!st) return std::unexpected(std::move(st.error()));
  q.Duration = usecToDuration(usec);
  q.DurationSeconds = usecToSeconds(usec).value_or(0);
  return q;
}

bool isFailing(const model::serverData& d) {
  if (d.WALFailedCount <= 0 || !d.WALLastFailedSeconds) return false;
  return !d.WALLastArchivedSeconds || *d.WALLastFailedSeconds > *d.WALLastArchivedSeconds;
}

}  // namespace

std::vector<model::longQueryInfo> keepLongRunning(std::vector<model::longQueryInfo> rows,
                                                  std::chrono::nanoseconds limit) {
  const double seconds = std::chrono::duration<double>(limit).count();
  std::erase_if(rows, [&](const model::longQueryInfo& q) { return q.DurationSeconds < seconds; });
  std::ranges::stable_sort(rows, std::ranges::greater{}, &model::longQueryInfo::DurationSeconds);
  return rows;
}

void carryHealthState(model::serverData& d, const model::serverData* prev) {
  if (!d.Error.empty()) {
    d.DownSince = prev != nullptr && !prev->Error.empty() ? prev->DownSince : d.FetchedAt;
    if (prev != nullptr) d.WALFailedAtSuccess = prev->WALFailedAtSuccess;
    return;
  }
  const bool failing = isFailing(d);
  if (!failing) {
    d.WALFailedAtSuccess = d.WALFailedCount;
  } else if (prev != nullptr && prev->WALFailedAtSuccess >= 0) {
    d.WALFailedAtSuccess = prev->WALFailedAtSuccess;
  } else {
    // First seen failing: at least the last attempt failed.
    d.WALFailedAtSuccess = d.WALFailedCount - 1;
  }
  if (!d.Subscribers) return;
  for (auto& s : *d.Subscribers) {
    if (prev == nullptr || !prev->Subscribers) continue;
    const auto before = std::ranges::find(*prev->Subscribers, s.Name, &model::subscriberInfo::Name);
    if (before == prev->Subscribers->end()) continue;
    const bool rose = s.SyncErrors > before->SyncErrors || s.ApplyErrors > before->ApplyErrors;
    s.ErrorsRoseAt = rose ? d.FetchedAt : before->ErrorsRoseAt;
  }
}

asio::awaitable<Status> collector::fillLongQueries(model::serverData& d) {
  // The backend section's pass saw none that this statement would list.
  if (std::exchange(longQuerySeen_, std::nullopt) == false) {
    d.LongQueries.emplace();
    co_return Status{};
  }
  const auto r = co_await query(longQueriesSql);
  auto rows = r.collectRows<model::longQueryInfo>(readLongQuery);
  if (!rows) {
    co_return fail("failed to query pg_stat_activity: " + rows.error().message, rows.error().kind);
  }
  d.LongQueries = keepLongRunning(std::move(*rows), longQuery_);
  co_return Status{};
}

}  // namespace skerry::collector
