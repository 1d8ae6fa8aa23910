/*
 * Fills a serverData record with control data, start and reload times, the transaction total and
 * the number of running vacuums. The coroutines scan query results straight into the record, and a
 * failure ends the method early with a Status that carries the message. The two counts become -1
 * before anything can fail, so that a failed read is not taken for a real number. The parsers
 * check the transaction ID texts before a range is computed from them.
 */
#include "collector/status.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "collector/collector.hpp"
#include "collector/format.hpp"
#include "model/server_data.hpp"
#include "text/quote.hpp"

namespace skerry::collector {

namespace {

// The column order must match the argument order of the scan in fillSystemInfo. The LEFT JOIN
// keeps the row when no database has the oldest_xid_dbid, with an empty name. The configuration
// load time is read twice, in whole seconds and with its fraction.
constexpr std::string_view systemInfoSql = R"sql(
	SELECT  current_setting('server_version')::text,
	        current_setting('server_version_num')::int,
	        EXTRACT(EPOCH FROM pg_postmaster_start_time())::bigint,
	        COALESCE(EXTRACT(EPOCH FROM pg_conf_load_time())::bigint, 0),
	        C.next_xid, C.oldest_xid, COALESCE(D.datname, ''), version(),
	        COALESCE(EXTRACT(EPOCH FROM pg_conf_load_time()), 0)::float8
	FROM    pg_control_checkpoint() C
	LEFT JOIN pg_database D ON C.oldest_xid_dbid = D.oid)sql";

// The functions under pg_stat_progress_cluster and pg_stat_progress_vacuum,
// whose joins add nothing to a count: the server plans this statement anew
// every cycle in simple mode. The cluster view reads command 2 as VACUUM FULL.
constexpr std::string_view vacuumCountSql = R"sql(
	SELECT
	    (SELECT count(*) FROM pg_stat_get_progress_info('CLUSTER') WHERE param1 = 2) +
	    (SELECT count(*) FROM pg_stat_get_progress_info('VACUUM'));)sql";

std::chrono::system_clock::time_point epochTime(int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

// Exactly one colon is required: "0:745" gives "745", while "745" and "0:7:45" fail. The part
// after the colon is not checked here, so "0:" gives an empty text, which parseInt64 then rejects.
Result<std::string> nextXidOf(std::string_view epochAndXid) {
  const size_t colon = epochAndXid.find(':');
  if (colon == std::string::npos || epochAndXid.find(':', colon + 1) != std::string::npos) {
    return fail(
        fmt::format("invalid next_xid {} in pg_control_checkpoint", text::quote(epochAndXid)));
  }
  return std::string(epochAndXid.substr(colon + 1));
}

Result<int64_t> parseInt64(std::string_view text) {
  int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    return fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", text::quote(text)));
  }
  // from_chars reports no error when digits are followed by other text: for "12x" it stops at the
  // x, and only ptr != end catches that.
  if (ec != std::errc() || ptr != end || text.empty()) {
    return fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", text::quote(text)));
  }
  return value;
}

asio::awaitable<Status> collector::fillSystemInfo(model::serverData& d) {
  const auto r = co_await query(systemInfoSql);
  int64_t startedAt = 0;
  int64_t reloadedAt = 0;
  std::string nextXid;
  if (auto st = r.scan(d.Version, d.VersionNum, startedAt, reloadedAt, nextXid, d.XIDOldest,
                       d.XIDOldestDB, d.VersionText, d.ConfLoadTime);
      !st) {
    co_return fail("failed to query pg_control_checkpoint(): " + st.error().message);
  }
  d.StartedAt = time2str(epochTime(startedAt));
  d.StartedAtSeconds = unixSeconds(epochTime(startedAt));
  d.ReloadedAt = time2str(epochTime(reloadedAt));
  d.ReloadedAtSeconds = unixSeconds(epochTime(reloadedAt));

  auto xid = nextXidOf(nextXid);
  if (!xid) co_return std::unexpected(std::move(xid.error()));
  d.XIDNext = std::move(*xid);

  // Both IDs must parse before the range is set; on failure the fields filled so far keep their
  // new values.
  const auto oldest = parseInt64(d.XIDOldest);
  if (!oldest) {
    co_return fail(fmt::format("invalid oldest_xid {} in pg_control_checkpoint: {}",
                               text::quote(d.XIDOldest), oldest.error().message));
  }
  const auto next = parseInt64(d.XIDNext);
  if (!next) {
    co_return fail(fmt::format("invalid next_xid {} in pg_control_checkpoint: {}",
                               text::quote(d.XIDNext), next.error().message));
  }
  d.XIDRangeCount = xidRange(*oldest, *next);
  d.XIDRange = std::to_string(d.XIDRangeCount);
  co_return Status{};
}

asio::awaitable<Status> collector::fillTxnCount(model::serverData& d) {
  d.TxnCount = -1;
  // The per-database statistics, read once a cycle for both sections.
  auto st = co_await readDatabaseStats(d);
  if (!st) co_return st;
  // An empty list gives 0, which stays distinct from the -1 of a failed read.
  int64_t count = 0;
  for (const auto& db : d.Databases->list) count += db.xactCommit + db.xactRollback;
  d.TxnCount = count;
  co_return Status{};
}

asio::awaitable<Status> collector::fillVacuumCount(model::serverData& d) {
  d.VacuumCount = -1;
  const auto r = co_await query(vacuumCountSql);
  if (auto st = r.scan(d.VacuumCount); !st) {
    // Puts the marker back, whatever a failed scan left in the field.
    d.VacuumCount = -1;
    co_return fail("failed to query pg_stat_progress_cluster/vacuum: " + st.error().message);
  }
  co_return Status{};
}

}  // namespace skerry::collector
