/*
 * Answers metrics requests by turning the latest server snapshots into exposition text. The
 * registered route calls handle, which reads the query and the Accept header and then writes all
 * servers with the daemon's own families, one server alone, or the daemon alone. For servers, it
 * pairs each configured entry with its snapshot in a View and walks tables of families, letting
 * each entry emit its sample for every view. The list of servers is built from the configuration,
 * never changed afterwards and replaced as a whole on reconfiguration, so a scrape under way keeps
 * the list it started with. The only other state that changes between requests is a pair of size
 * hints and the buffers kept per thread.
 */
#include "web/metrics/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "shell/config.hpp"
#include "shell/effective.hpp"
#include "shell/shard.hpp"
#include "shell/version.hpp"
#include "web/metrics/database_families.hpp"
#include "web/metrics/family_table.hpp"
#include "web/metrics/health_families.hpp"
#include "web/metrics/instance_families.hpp"
#include "web/metrics/process_stats.hpp"

namespace skerry::web {

namespace {

using model::serverData;

// A double holds present-day Unix times to better than a microsecond.
double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Writes a sample of a double and nothing about its type, which comes from the family begun
// before. Counters go through here as well.
void gauge(Exposition& e, const View& v, double value) {
  e.sample({{"server", v.name}}, value);
}
// Keeps whole numbers as int64_t on the way to the exposition instead of turning them into
// doubles, as gauge would.
void count(Exposition& e, const View& v, int64_t value) {
  e.sample({{"server", v.name}}, value);
}
// A count that the -1 marker may declare unknown.
void known(Exposition& e, const View& v, int64_t value) {
  // Zero is a real count and is written; leaving out a negative one keeps the marker from showing
  // up as a value.
  if (value >= 0) count(e, v, value);
}

// One field answers for the whole Backends group, so the families built on it appear and vanish
// together. The caller must have checked that there is a snapshot.
bool backendsKnown(const serverData& d) {
  return d.Backends.SystemBEs >= 0;
}

// The progress kinds in the order in which their series are listed.
constexpr std::array<model::ProgressKind, model::progressKinds.size()> progressSeriesOrder{
    model::ProgressKind::cluster, model::ProgressKind::vacuum, model::ProgressKind::createIndex,
    model::ProgressKind::analyze, model::ProgressKind::copy,   model::ProgressKind::baseBackup};

// The value's type is left open because counts are integers and running times are doubles.
void progressSample(Exposition& e, const View& v, model::ProgressKind kind, auto value) {
  e.sample({{"server", v.name}, {"kind", model::namesOf(kind).label}}, value);
}

// Hands f each slot together with its sender, or with null when the slot has none. Senders without
// a slot are passed over, since the series made from this are labelled by slot name.
template <class F>
void forEachSlot(const serverData& d, F f) {
  if (!d.WSRS) return;
  for (const auto& p : *d.WSRS) {
    if (p.RS) f(p.WS ? &*p.WS : nullptr, *p.RS);
  }
}

// A standby's lag for one WAL sender; no lag means caught up and idle.
void senderLag(Exposition& e, const View& v, std::optional<double> model::wsInfo::*lag) {
  if (!v.live()) return;
  forEachSlot(*v.data, [&](const model::wsInfo* ws, const model::rsInfo& rs) {
    // A slot without a sender gives no sample, whereas a sender without a measured lag gives 0.
    if (ws != nullptr)
      e.sample({{"server", v.name}, {"slot_name", rs.Name}}, (ws->*lag).value_or(0));
  });
}

// A time of the snapshot, where it has one.
void timeSample(Exposition& e, const View& v, std::optional<double> serverData::*seconds) {
  // Tests that the optional holds a time, not that the time is nonzero.
  if (v.live() && v.data->*seconds) gauge(e, v, *(v.data->*seconds));
}

// Unknown values are dropped for each subscription on its own, so one with a negative marker does
// not hide the others.
void subscriptionCounter(Exposition& e, const View& v, int64_t model::subscriberInfo::*member) {
  if (!v.live() || !v.data->Subscribers) return;
  for (const auto& s : *v.data->Subscribers) {
    if (s.*member >= 0) e.sample({{"server", v.name}, {"subscription", s.Name}}, s.*member);
  }
}

// The value is read only after the counters are known to exist, which is why callers pass a
// function and not a number.
void counter(Exposition& e, const View& v, bool wanted, double (*value)(const model::addlData&)) {
  if (v.live() && v.data->Counters && wanted) gauge(e, v, value(*v.data->Counters));
}

// A growth rate per minute as a rate per second; -1 marks it unknown.
void rate(Exposition& e, const View& v, double perMinute, double scale = 1) {
  // 120 per minute becomes 2 per second. The scale converts the unit as well: 30000 ms per minute
  // with scale 1000 is 30000 / 60 / 1000 = 0.5 seconds per second.
  if (v.live() && perMinute >= 0) gauge(e, v, perMinute / 60 / scale);
}

// Each entry joins a family with the function that writes its sample for one view. Most test
// live() before reading the snapshot; those that also report on failed cycles test only that there
// is data. The order of the rows is the order of the output.
const Entry serverFamilies[] = {
    {{"skerry_server_up", MetricType::gauge,
      "1 when the server's last cycle connected, 0 when it failed or none has ended yet"},
     [](Exposition& e, const View& v) { count(e, v, v.live() ? 1 : 0); }},
    {{"pg_up", MetricType::gauge, "1 when the last cycle connected to the server, else 0"},
     [](Exposition& e, const View& v) {
       // Differs from skerry_server_up for a server without a snapshot: that family gives 0, this
       // one gives no series.
       if (v.data) count(e, v, v.live() ? 1 : 0);
     }},
    {{"skerry_server_last_refresh_timestamp_seconds", MetricType::gauge,
      "Unix time at which the last cycle began"},
     [](Exposition& e, const View& v) {
       // A cycle that failed to connect has a start time too, so data is enough and live() is not
       // asked for.
       if (v.data) gauge(e, v, unixSeconds(v.data->FetchedAt));
     }},
    {{"skerry_server_refresh_duration_seconds", MetricType::gauge,
      "How long the last cycle took, connecting included"},
     [](Exposition& e, const View& v) {
       if (v.data) gauge(e, v, std::chrono::duration<double>(v.data->RefreshDuration).count());
     }},
    {{"skerry_server_refresh_interval_seconds", MetricType::gauge,
      "The configured time between the starts of two cycles"},
     [](Exposition& e, const View& v) { gauge(e, v, v.refreshSeconds); }},
    {{"skerry_server_section_failed", MetricType::gauge,
      "1 for each section of the last connected cycle that failed, else 0"},
     [](Exposition& e, const View& v) {
       if (!v.live()) return;
       // Sections that succeeded are written as 0, so a series stays in place when its section
       // recovers. The index doubles as the enum value, which ties the order of sectionNames to
       // the enum.
       for (size_t i = 0; i < model::sectionNames.size(); ++i) {
         const bool failed = v.data->FailedSections.contains(static_cast<model::Section>(i));
         e.sample({{"server", v.name}, {"section", model::sectionNames[i]}}, int64_t{failed});
       }
     }},
    {{"skerry_server_tag", MetricType::info, "The server's configured tags, one series each"},
     [](Exposition& e, const View& v) {
       // The tags come from the configuration, so they are written even for a server that is down.
       // The pointer is followed unchecked: whoever builds a View must set it.
       for (const auto& tag : *v.tags) e.sample({{"server", v.name}, {"tag", tag}}, int64_t{1});
     }},
    {{"skerry_server_version_num", MetricType::gauge, "The server's server_version_num"},
     [](Exposition& e, const View& v) {
       if (v.live() && v.data->VersionNum > 0) count(e, v, v.data->VersionNum);
     }},
    {{"pg_postmaster_start_time_seconds", MetricType::gauge,
      "Unix time at which the server started"},
     [](Exposition& e, const View& v) { timeSample(e, v, &serverData::StartedAtSeconds); }},
    {{"skerry_server_reload_timestamp_seconds", MetricType::gauge,
      "Unix time at which the server last loaded its configuration"},
     [](Exposition& e, const View& v) { timeSample(e, v, &serverData::ReloadedAtSeconds); }},
    {{"skerry_client_backends_blocked", MetricType::gauge,
      "Active client backends waiting for a lock"},
     [](Exposition& e, const View& v) {
       if (v.live() && backendsKnown(*v.data)) count(e, v, v.data->Backends.ClientBEsBlocked);
     }},
    {{"skerry_client_backends_idle_in_transaction", MetricType::gauge,
      "Client backends idle inside a transaction, aborted ones included"},
     [](Exposition& e, const View& v) {
       if (v.live() && backendsKnown(*v.data)) count(e, v, v.data->Backends.ClientBEsIdlingInTx);
     }},
    {{"skerry_system_backends", MetricType::gauge, "Backends that are not client backends"},
     [](Exposition& e, const View& v) {
       if (v.live() && backendsKnown(*v.data)) count(e, v, v.data->Backends.SystemBEs);
     }},
    {{"skerry_oldest_transaction_age_seconds", MetricType::gauge,
      "Age of the oldest open transaction, whole seconds; 0 when none"},
     [](Exposition& e, const View& v) {
       if (v.live() && backendsKnown(*v.data)) gauge(e, v, v.data->Backends.TxnsOpenSeconds);
     }},
    {{"skerry_transactions_total", MetricType::counter,
      "Commits and rollbacks over all databases since the statistics were reset"},
     [](Exposition& e, const View& v) {
       if (v.live()) known(e, v, v.data->TxnCount);
     }},
    {{"skerry_vacuums_running", MetricType::gauge, "VACUUM commands running, VACUUM FULL included"},
     [](Exposition& e, const View& v) {
       if (v.live()) known(e, v, v.data->VacuumCount);
     }},
    {{"pg_wal_segments", MetricType::gauge, "WAL segment files in the WAL directory"},
     [](Exposition& e, const View& v) {
       if (v.live()) known(e, v, v.data->WALFileCount);
     }},
    {{"pg_wal_size_bytes", MetricType::gauge, "Total size of the WAL segment files"},
     [](Exposition& e, const View& v) {
       if (v.live()) known(e, v, v.data->WALFileSize);
     }},
    {{"skerry_wal_ready_segments", MetricType::gauge, "WAL segments waiting to be archived"},
     [](Exposition& e, const View& v) {
       if (v.live()) known(e, v, v.data->ReadyWALFileCount);
     }},
    {{"skerry_wal_archiving_enabled", MetricType::gauge, "1 when WAL archiving is switched on"},
     [](Exposition& e, const View& v) {
       // The flag has no marker of its own for unknown, so a known WAL file count is taken as the
       // sign that it was read.
       if (v.live() && v.data->WALFileCount >= 0) count(e, v, v.data->WALArchivingEnabled);
     }},
    {{"pg_stat_archiver_archived_count", MetricType::legacy, "WAL files archived successfully"},
     [](Exposition& e, const View& v) {
       if (v.live()) known(e, v, v.data->WALArchivedCount);
     }},
    {{"pg_stat_archiver_failed_count", MetricType::legacy, "Failed attempts to archive a WAL file"},
     [](Exposition& e, const View& v) {
       if (v.live()) known(e, v, v.data->WALFailedCount);
     }},
    {{"skerry_wal_last_archived_timestamp_seconds", MetricType::gauge,
      "Unix time of the last successful archiving"},
     [](Exposition& e, const View& v) { timeSample(e, v, &serverData::WALLastArchivedSeconds); }},
    {{"skerry_wal_last_failed_timestamp_seconds", MetricType::gauge,
      "Unix time of the last failed archiving"},
     [](Exposition& e, const View& v) { timeSample(e, v, &serverData::WALLastFailedSeconds); }},
    {{"pg_replication_is_replica", MetricType::gauge, "1 when the server is in recovery"},
     [](Exposition& e, const View& v) {
       // With neither part present the role is unknown and nothing is written. With both, the
       // standby part decides and the value is 1.
       if (v.live() && (v.data->Primary || v.data->Standby)) count(e, v, v.data->Standby ? 1 : 0);
     }},
    {{"pg_replication_lag_seconds", MetricType::gauge,
      "Since the last replayed transaction while WAL remains to replay; 0 when caught up and "
      "on a primary"},
     [](Exposition& e, const View& v) {
       if (!v.live()) return;
       // Must come before the standby tests, because a primary has no standby data and would
       // otherwise end up without a sample.
       if (v.data->Primary && !v.data->Standby) return gauge(e, v, 0);
       if (!v.data->Standby) return;
       const auto& s = *v.data->Standby;
       // Without this test, a standby that has replayed everything would show a growing lag
       // whenever the primary is idle, as its last transaction only gets older.
       if (s.ReceivedLSN == s.ReplayedLSN) return gauge(e, v, 0);
       // With WAL left to replay, FetchedAt 1000 and a last transaction at 940 give 60. If no
       // transaction time is known there is no sample, and a negative difference becomes 0.
       if (const auto t = s.LastTxnSeconds) {
         gauge(e, v, std::max(0.0, unixSeconds(v.data->FetchedAt) - *t));
       }
     }},
    {{"skerry_replication_paused", MetricType::gauge, "1 when WAL replay is paused on a standby"},
     [](Exposition& e, const View& v) {
       if (v.live() && v.data->Standby) count(e, v, v.data->Standby->Paused);
     }},
    {{"skerry_wal_receiver_streaming", MetricType::gauge,
      "1 when a standby's WAL receiver is streaming"},
     [](Exposition& e, const View& v) {
       if (v.live() && v.data->Standby) {
         // Any other status, an empty one included, gives 0.
         count(e, v, v.data->Standby->ReceiverStatus == "streaming");
       }
     }},
    {{"skerry_recovery_conflicts_total", MetricType::counter,
      "Queries cancelled on a standby by recovery conflicts, over all databases"},
     [](Exposition& e, const View& v) {
       if (v.live() && v.data->Standby) known(e, v, v.data->Standby->Conflicts);
     }},
    {{"skerry_wal_senders", MetricType::gauge, "WAL senders running on a primary"},
     [](Exposition& e, const View& v) {
       if (!v.live() || !v.data->WSRS) return;
       // Entries that hold only a slot are not counted. A list that is present but has no senders
       // gives 0, while a missing list gives no sample.
       count(e, v,
             std::ranges::count_if(*v.data->WSRS, [](const auto& p) { return p.WS.has_value(); }));
     }},
    {{"skerry_replication_slot_inactive_seconds", MetricType::gauge,
      "How long an inactive replication slot has been unused"},
     [](Exposition& e, const View& v) {
       if (!v.live()) return;
       forEachSlot(*v.data, [&](const model::wsInfo*, const model::rsInfo& rs) {
         if (const auto s = rs.InactiveSinceSeconds) {
           e.sample({{"server", v.name}, {"slot_name", rs.Name}}, *s);
         }
       });
     }},
    {{"skerry_replication_write_lag_seconds", MetricType::gauge,
      "Write lag of the standby behind a WAL sender, by its slot"},
     [](Exposition& e, const View& v) { senderLag(e, v, &model::wsInfo::WriteLagSeconds); }},
    {{"skerry_replication_flush_lag_seconds", MetricType::gauge,
      "Flush lag of the standby behind a WAL sender, by its slot"},
     [](Exposition& e, const View& v) { senderLag(e, v, &model::wsInfo::FlushLagSeconds); }},
    {{"skerry_replication_replay_lag_seconds", MetricType::gauge,
      "Replay lag of the standby behind a WAL sender, by its slot"},
     [](Exposition& e, const View& v) { senderLag(e, v, &model::wsInfo::ReplayLagSeconds); }},
    {{"skerry_subscriptions", MetricType::gauge, "Logical subscriptions of the server"},
     [](Exposition& e, const View& v) {
       // An empty list is written as 0; only a missing one gives no sample.
       if (v.live() && v.data->Subscribers) {
         count(e, v, static_cast<int64_t>(v.data->Subscribers->size()));
       }
     }},
    {{"skerry_subscription_sync_errors_total", MetricType::counter,
      "Errors of a subscription's initial table synchronisation"},
     [](Exposition& e, const View& v) {
       subscriptionCounter(e, v, &model::subscriberInfo::SyncErrors);
     }},
    {{"skerry_subscription_apply_errors_total", MetricType::counter,
      "Errors of a subscription while applying changes"},
     [](Exposition& e, const View& v) {
       subscriptionCounter(e, v, &model::subscriberInfo::ApplyErrors);
     }},
    {{"skerry_subscription_conflicts_total", MetricType::counter,
      "Conflicts met by a subscription, where the server counts them"},
     [](Exposition& e, const View& v) {
       subscriptionCounter(e, v, &model::subscriberInfo::Conflicts);
     }},
    {{"skerry_progress_commands", MetricType::gauge,
      "Long-running commands in progress, by the kind of progress view"},
     [](Exposition& e, const View& v) {
       if (!v.live() || !v.data->Progress) return;
       // The braces set every count to 0, so a kind with nothing running still gets its series.
       // The arrays are indexed by enum value, which therefore has to run from 0 to the number of
       // kinds less one.
       std::array<int64_t, model::progressKinds.size()> counts{};
       for (const auto& p : *v.data->Progress) ++counts[static_cast<size_t>(p.Kind)];
       for (const auto kind : progressSeriesOrder) {
         progressSample(e, v, kind, counts[static_cast<size_t>(kind)]);
       }
     }},
    {{"skerry_progress_longest_seconds", MetricType::gauge,
      "How long the oldest command of each kind in progress has been running"},
     [](Exposition& e, const View& v) {
       if (!v.live() || !v.data->Progress) return;
       // Optionals tell a kind with nothing running, which gets no series here, from one whose
       // oldest command has run for 0 seconds.
       std::array<std::optional<double>, model::progressKinds.size()> longest{};
       for (const auto& p : *v.data->Progress) {
         // Measured up to the snapshot's own time, so scraping the same snapshot twice gives the
         // same answer.
         const double s = std::chrono::duration<double>(v.data->FetchedAt - p.StartedAt).count();
         auto& l = longest[static_cast<size_t>(p.Kind)];
         // Commands running for 5 and then 12 seconds leave 12. Starting from 0 also lifts a
         // negative time, from a start later than FetchedAt, to 0.
         l = std::max(l.value_or(0), s);
       }
       for (const auto kind : progressSeriesOrder) {
         if (const auto& l = longest[static_cast<size_t>(kind)]) progressSample(e, v, kind, *l);
       }
     }},
    {{"skerry_bgwriter_written_bytes_total", MetricType::counter,
      "Bytes written by the background writer"},
     [](Exposition& e, const View& v) {
       // The cast is needed even though double is the target: a lambda converts to the function
       // pointer that counter takes only if its own return type is exactly double.
       counter(e, v, true,
               [](const model::addlData& a) { return static_cast<double>(a.bgwDiskWriteBytes); });
     }},
    {{"skerry_checkpoint_written_bytes_total", MetricType::counter, "Bytes written by checkpoints"},
     [](Exposition& e, const View& v) {
       counter(e, v, true,
               [](const model::addlData& a) { return static_cast<double>(a.cpDiskWriteBytes); });
     }},
    {{"skerry_checkpoint_write_sync_seconds_total", MetricType::counter,
      "Time spent writing and syncing checkpoint files"},
     [](Exposition& e, const View& v) {
       // Milliseconds to seconds. The field has to be floating point for this lambda to return
       // double, so 2500 gives 2.5 and nothing is cut off.
       counter(e, v, true, [](const model::addlData& a) { return a.cpDiskWriteTime / 1000; });
     }},
    {{"skerry_growth_wal_archived_files_per_second", MetricType::gauge,
      "WAL files archived per second over the last five minutes"},
     [](Exposition& e, const View& v) {
       // The test for data cannot be left to rate: the argument is read from the snapshot before
       // rate gets to look at live().
       if (v.data) rate(e, v, v.data->WALArchivalRate);
     }},
    {{"skerry_growth_bgwriter_written_bytes_per_second", MetricType::gauge,
      "Bytes written by the background writer per second over the last five minutes"},
     [](Exposition& e, const View& v) {
       if (v.data) rate(e, v, v.data->BGWDiskWrite);
     }},
    {{"skerry_growth_checkpoints_timed_per_second", MetricType::gauge,
      "Scheduled checkpoints per second over the last five minutes"},
     [](Exposition& e, const View& v) {
       if (v.data) rate(e, v, v.data->CPSTimed);
     }},
    {{"skerry_growth_checkpoints_requested_per_second", MetricType::gauge,
      "Requested checkpoints per second over the last five minutes"},
     [](Exposition& e, const View& v) {
       if (v.data) rate(e, v, v.data->CPSRequested);
     }},
    {{"skerry_growth_checkpoint_write_sync_seconds_per_second", MetricType::gauge,
      "Seconds spent writing and syncing checkpoint files per second over the last five minutes"},
     [](Exposition& e, const View& v) {
       // The rate is in milliseconds per minute, so 6000 becomes 6000 / 60 / 1000 = 0.1 seconds
       // per second.
       if (v.data) rate(e, v, v.data->CPDiskTime, 1000);
     }},
    {{"skerry_growth_checkpoint_written_bytes_per_second", MetricType::gauge,
      "Bytes written by checkpoints per second over the last five minutes"},
     [](Exposition& e, const View& v) {
       if (v.data) rate(e, v, v.data->CPDiskWrite);
     }},
};

// The tables of server families are written in the order of renderServers.
void renderServers(Exposition& e, std::span<const View> views) {
  // A family is finished for all servers before the next one begins, hence the views in the inner
  // loop. Every entry is begun, even if none of its emitters writes a sample.
  for (const FamilyTable table : {FamilyTable(serverFamilies), databaseFamilies()}) {
    for (const auto& entry : table) {
      e.begin(entry.family);
      for (const auto& v : views) entry.emit(e, v);
    }
  }
  renderInstanceFamilies(e, views);
  renderHealthFamilies(e, views);
}

// The process families, in the form every Prometheus client library gives them.
const Family processFamilies[] = {
    {"process_cpu_seconds_total", MetricType::counter,
     "Total user and system CPU time spent in seconds."},
    {"process_resident_memory_bytes", MetricType::gauge, "Resident memory size in bytes."},
    {"process_virtual_memory_bytes", MetricType::gauge, "Virtual memory size in bytes."},
    {"process_open_fds", MetricType::gauge, "Number of open file descriptors."},
    {"process_max_fds", MetricType::gauge, "Maximum number of open file descriptors."},
    {"process_start_time_seconds", MetricType::gauge,
     "Start time of the process since unix epoch in seconds."},
};

constexpr Family buildInfo{"skerry_build_info", MetricType::info,
                           "The daemon's version; the value is always 1"};
constexpr Family shardInfo{"skerry_shard_info", MetricType::info,
                           "The shard of the configured servers that this daemon collects"};

// The family is begun even without a value, so a figure that could not be read leaves a family
// without samples, not a false zero.
template <class T>
void optionalSample(Exposition& e, const Family& f, const std::optional<T>& value) {
  e.begin(f);
  if (value) e.sample({}, *value);
}

// Stats are read once, so the figures belong together. They are matched to processFamilies by
// position alone: a row moved or inserted there must be followed here, or values appear under the
// wrong name.
void renderProcess(Exposition& e) {
  const ProcessStats s = readProcessStats();
  optionalSample(e, processFamilies[0], s.cpuSeconds);
  optionalSample(e, processFamilies[1], s.residentBytes);
  optionalSample(e, processFamilies[2], s.virtualBytes);
  optionalSample(e, processFamilies[3], s.openFds);
  optionalSample(e, processFamilies[4], s.maxFds);
  optionalSample(e, processFamilies[5], s.startTimeSeconds);
}

}  // namespace

MetricsRenderer::MetricsRenderer(const shell::configType& cfg, const model::SnapshotTable& table,
                                 std::string version)
    : table_(table), servers_(makeServers(cfg)), version_(std::move(version)) {
  // A shard that does not parse falls back to the default one. The numbers are turned into text
  // once, here, because labels are strings and would otherwise have to be formatted on each
  // scrape.
  const auto shard = shell::parseShard(cfg.Shard).value_or(shell::shardType{});
  shardIndex_ = std::to_string(shard.index);
  shardCount_ = std::to_string(shard.count);
}

// Builds a new list without touching the current one. Entries with the same name become one
// server: tags x, y on the first and y, z on the second give x, y, z.
std::shared_ptr<const MetricsRenderer::Servers> MetricsRenderer::makeServers(
    const shell::configType& cfg) {
  auto servers = std::make_shared<Servers>();
  // Servers that share a name share one snapshot, so they are one series.
  // Looked up by hash: a linear search per tag took 20 s for 100,000 tags.
  std::unordered_map<std::string_view, size_t> indexOf;
  // Both lookups hold views of the configuration's own strings, so the loop has to go through the
  // entries by reference; views into a copy would dangle after each round.
  std::vector<std::unordered_set<std::string_view>> tagsOf;
  for (const auto& s : cfg.Server) {
    // The index offered is the place that a new server is about to take. For a name already known
    // it is ignored, and the stored index is returned.
    const auto [at, added] = indexOf.try_emplace(s.Name, servers->size());
    if (added) {
      // The refresh interval is taken from the first entry of a name; later ones add only tags.
      const auto refresh = shell::effectiveSettings(cfg, s).refresh;
      servers->push_back({s.Name, {}, std::chrono::duration<double>(refresh).count()});
      // Grows in step with the servers, so one index fits both lists.
      tagsOf.emplace_back();
    }
    for (const auto& tag : s.Tags) {
      // The set only answers whether a tag is new; the vector keeps the tags in the order of the
      // configuration.
      if (tagsOf[at->second].insert(tag).second) (*servers)[at->second].tags.push_back(tag);
    }
  }
  // Has to come last, since the indexes above refer to the unsorted places. The order by name is
  // what renderServer's binary search depends on.
  std::ranges::sort(*servers, {}, &Server::name);
  return servers;
}

// Changes only the servers. The shard and version labels were set in the constructor and stay as
// they are.
void MetricsRenderer::reconfigure(const shell::configType& cfg) {
  servers_.store(makeServers(cfg));
}

void MetricsRenderer::render(ExpositionFormat format, std::string& out) const {
  // Kept per thread so that a warm scrape allocates nothing for them; the
  // snapshots are released at the end so that none outlives its scrape.
  thread_local std::vector<std::shared_ptr<const serverData>> snapshots;
  thread_local std::vector<View> views;
  // Cleared at the start as well as at the end, so that whatever an earlier call left behind, had
  // it ended in an exception, cannot get into this one.
  snapshots.clear();
  views.clear();
  // Loaded once: the local pointer keeps this list alive while the views refer to its names and
  // tags, even if reconfigure replaces it meanwhile.
  const auto servers = servers_.load();
  for (const auto& s : *servers) {
    // The snapshot must be stored before its view is made, as the view has only a raw pointer.
    // Growth of the vector moves the shared pointers but not the snapshots, so earlier views stay
    // valid.
    snapshots.push_back(table_.get(s.name));
    views.push_back({s.name, &s.tags, snapshots.back().get(), s.refreshSeconds});
  }

  Exposition e(out, format);
  renderServers(e, views);
  // Written into the same exposition, before finish closes it.
  renderDaemon(e);
  e.finish();
  snapshots.clear();
  views.clear();
}

// Needs neither snapshots nor the list of servers, so it can stand alone for the daemon query and
// also end a full scrape.
void MetricsRenderer::renderDaemon(Exposition& e) const {
  e.begin(shardInfo);
  e.sample({{"index", shardIndex_}, {"count", shardCount_}}, int64_t{1});
  e.begin(buildInfo);
  e.sample({{"version", version_}}, int64_t{1});
  renderProcess(e);
}

// Returns false for an unknown name, before anything is written to out.
bool MetricsRenderer::renderServer(ExpositionFormat format, std::string_view name,
                                   std::string& out) const {
  const auto servers = servers_.load();
  // Finds the first name that is not smaller, which need not be the one asked for: with servers a
  // and c, a search for b stops at c. Hence the comparison that follows.
  const auto it = std::ranges::lower_bound(*servers, name, {}, &Server::name);
  if (it == servers->end() || it->name != name) return false;
  // Held in a local variable because the view keeps only a raw pointer to the snapshot.
  const std::shared_ptr<const serverData> snapshot = table_.get(it->name);
  const View view{it->name, &it->tags, snapshot.get(), it->refreshSeconds};
  Exposition e(out, format, "server");
  // A span of one view takes the same path as a full scrape, so both write the same server
  // families. The daemon's own are left out.
  renderServers(e, std::span(&view, 1));
  e.finish();
  return true;
}

// Picks one of three replies by the query and turns each failure into a 400 or 404 answer.
Response MetricsRenderer::handle(const Request& req) const {
  const auto server = queryValue(req.msg->target(), "server");
  const auto daemon = queryValue(req.msg->target(), "daemon");
  // This tests whether the query could be read, not whether the parameters were given; that is the
  // inner optional, looked at further down.
  if (!server || !daemon) {
    const auto& error = !server ? server.error() : daemon.error();
    return textReply(http::status::bad_request, "400 Bad Request: " + error.message);
  }
  // Only presence counts: "daemon=0" asks for the daemon just as "daemon" does, and "server=" asks
  // for a server with an empty name.
  if (*server && *daemon) {
    return textReply(http::status::bad_request,
                     "400 Bad Request: give either the query parameter server or daemon");
  }
  const ExpositionFormat format = negotiateFormat(req.header(http::field::accept));
  // 11 stands for HTTP/1.1.
  Response res(http::status::ok, 11);
  res.set(http::field::content_type, contentType(format));
  res.set(http::field::cache_control, "no-cache");
  // The same address gives different formats depending on Accept, so a cache must keep them apart.
  res.set(http::field::vary, "Accept");
  res.body().preferSpeed = true;
  std::string& out = res.body().text();
  if (*daemon) {
    Exposition e(out, format);
    renderDaemon(e);
    e.finish();
    return res;
  }
  // One server's output is much shorter than a full scrape of many, so each kind remembers its own
  // size.
  std::atomic<size_t>& last = *server ? lastServerSize_ : lastSize_;
  // Relaxed order is enough: the size is only a guess for the reservation, and no other data
  // depends on it. A stale one costs at most some memory or a reallocation.
  const size_t expected = last.load(std::memory_order_relaxed);
  // An eighth more than last time plus 4096 bytes leaves room to grow: 80000 gives 80000 + 10000 +
  // 4096 = 94096. The first request reserves 4096.
  out.reserve(expected + expected / 8 + 4096);
  if (!*server) {
    render(format, out);
  } else if (!renderServer(format, **server, out)) {
    // Returns before the size is stored, so an unknown name does not reset the hint to 0.
    return textReply(http::status::not_found, "404 unknown server");
  }
  last.store(out.size(), std::memory_order_relaxed);
  return res;
}

// There are three outcomes: an error for a repeated parameter or a bad escape, an empty optional
// when the name does not occur, and otherwise the decoded value, which may be an empty string.
Result<std::optional<std::string>> queryValue(std::string_view target, std::string_view name) {
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::optional<std::string> found;
  std::string_view query = target.substr(mark + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The rest is cut off before any continue below, or the loop would stay on the same pair for
    // ever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Names are compared as they were sent, without decoding. Without "=" the whole pair is the
    // name.
    if (pair.substr(0, eq) != name) continue;
    // A repeated name is refused, as choosing either value would silently ignore the other.
    if (found) return fail(fmt::format("query parameter {} given twice", name));
    // "server" and "server=" both count as given, with an empty value.
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Must happen before decoding, so that an escaped plus survives: "a%2Bb+c" becomes "a%2Bb c"
    // and then "a+b c". The other way round, both would end up as spaces.
    std::ranges::replace(value, '+', ' ');
    auto decoded = percentDecode(value);
    if (!decoded) return std::unexpected(decoded.error());
    found = std::move(*decoded);
  }
  return found;
}

// The renderer is shared between the route's handler and the caller, who can use the returned
// pointer to call reconfigure while requests are being served.
Result<std::shared_ptr<MetricsRenderer>> registerMetricsRoute(const text::BasePath& basePath,
                                                              Router& mux,
                                                              const shell::configType& cfg,
                                                              const model::SnapshotTable& table) {
  auto renderer = std::make_shared<MetricsRenderer>(cfg, table, shell::mkversion());
  // The lambda copies the shared pointer, so the renderer lives at least as long as the handler.
  auto registered = mux.handle("GET " + basePath.under("/metrics"),
                               [renderer](const Request& req) { return renderer->handle(req); });
  if (!registered) return std::unexpected(registered.error());
  return renderer;
}

}  // namespace skerry::web
