/*
 * Reads the state of the write-ahead log into a serverData record: one coroutine counts the
 * segment files and those ready for archiving, the other reads the archive mode and the archiver's
 * statistics. Both set their counts to -1 first and stop at the first failed query, so values from
 * an earlier query remain while later counts stay at -1.
 */
#include "collector/wal.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "collector/collector.hpp"
#include "collector/format.hpp"
#include "model/server_data.hpp"

namespace skerry::collector {

namespace {

// The anchored pattern takes only names of exactly 24 hex digits, which leaves out timeline
// history, backup history and .partial files.
constexpr std::string_view walDirSql = R"sql(
	SELECT  COUNT(*), SUM(size)
	FROM    pg_ls_waldir()
	WHERE   name ~ '^[0-9A-F]{24}$')sql";

constexpr std::string_view readyFilesSql = R"sql(
	SELECT  COUNT(*)
	FROM    pg_ls_archive_statusdir()
	WHERE   name ~ '^[0-9A-F]{24}.ready$')sql";

constexpr std::string_view archiveModeSql =
    "SELECT COALESCE(current_setting('archive_mode')::text, '')";

constexpr std::string_view archiverSql = R"sql(
	SELECT  archived_count, failed_count, last_archived_time,
	        last_failed_time
	FROM    pg_stat_archiver)sql";

}  // namespace

bool archivingEnabled(std::string_view archiveMode) {
  return archiveMode == "on" || archiveMode == "always";
}

asio::awaitable<Status> collector::fillWALCounts(model::serverData& d) {
  d.WALFileCount = -1;
  d.ReadyWALFileCount = -1;
  d.WALFileSize = -1;
  const auto files = co_await query(walDirSql);
  if (auto st = files.scan(d.WALFileCount, d.WALFileSize); !st) {
    co_return fail("failed to query pg_ls_waldir(): " + st.error().message);
  }
  const auto readyFiles = co_await query(readyFilesSql);
  if (auto st = readyFiles.scan(d.ReadyWALFileCount); !st) {
    co_return fail("failed to query pg_ls_archive_statusdir(): " + st.error().message);
  }
  co_return Status{};
}

asio::awaitable<Status> collector::fillWALArchiving(model::serverData& d) {
  d.WALArchivedCount = -1;
  d.WALFailedCount = -1;
  std::string mode;
  const auto setting = co_await query(archiveModeSql);
  if (auto st = setting.scan(mode); !st) {
    co_return fail("failed to query current_setting: " + st.error().message);
  }
  // Set before the second query, so it holds the current mode even if reading pg_stat_archiver
  // fails.
  d.WALArchivingEnabled = archivingEnabled(mode);

  // Optional because the view holds NULL until a first segment has been archived or has failed.
  std::optional<pg::Timestamp> lastArchived;
  std::optional<pg::Timestamp> lastFailed;
  const auto archiver = co_await query(archiverSql);
  if (auto st = archiver.scan(d.WALArchivedCount, d.WALFailedCount, lastArchived, lastFailed);
      !st) {
    co_return fail("failed to query pg_stat_archiver: " + st.error().message);
  }
  d.WALLastArchived = time2str(lastArchived);
  d.WALLastArchivedSeconds = unixSeconds(lastArchived);
  d.WALLastFailed = time2str(lastFailed);
  d.WALLastFailedSeconds = unixSeconds(lastFailed);
  co_return Status{};
}

}  // namespace skerry::collector
