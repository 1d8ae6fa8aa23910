/*
 * Writes the server-wide metric families, reading server snapshots through the given views and
 * sending samples to an exposition. It works in three passes: a table of counters chosen by server
 * version, a table of families with a small emitter each, and a merge of the servers' settings.
 * Each pass begins a family once and then adds the samples of the servers that have a value, so a
 * family is never split up. A value that is missing from a snapshot mostly leads to no sample at
 * all, not to a zero. The views are only read, and what they point to must stay alive for the
 * whole call.
 */
#include "web/metrics/instance_families.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "model/section.hpp"
#include "model/server_data.hpp"

namespace skerry::web {

namespace {

using model::addlData;
using model::serverData;

// Keeps fractions of a second: a time 1500 ms after the epoch gives 1.5.
double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The server versions a counter of the two views exists in.
enum class Since { always, before17, from17 };

// The value is a plain function pointer, which lets the whole table be a compile-time constant. It
// takes the counters by reference, so the caller has to check first that the snapshot has them.
struct CounterFamily {
  Family family;
  Since since;
  double (*value)(const addlData&);
};

// With the member as a template argument, each instantiation is an ordinary function that fits the
// pointer in CounterFamily.
template <auto member>
double read(const addlData& a) {
  // Whole numbers stay exact in a double up to 2^53; larger ones are rounded.
  return static_cast<double>(a.*member);
}

// Several fields appear twice, under the old name with before17 and under the new one with from17.
// checkpointsTimed, for example, feeds either the bgwriter or the checkpointer family, never both
// for one server. The order of the rows is the order of the output.
constexpr CounterFamily counterFamilies[] = {
    {{"pg_stat_bgwriter_checkpoints_timed_total", MetricType::counter,
      "Number of scheduled checkpoints that have been performed"},
     Since::before17,
     read<&addlData::checkpointsTimed>},
    {{"pg_stat_bgwriter_checkpoints_req_total", MetricType::counter,
      "Number of requested checkpoints that have been performed"},
     Since::before17,
     read<&addlData::checkpointsReq>},
    {{"pg_stat_bgwriter_checkpoint_write_time_total", MetricType::counter,
      "Total amount of time that has been spent in the portion of checkpoint processing where "
      "files are written to disk, in milliseconds"},
     Since::before17,
     read<&addlData::checkpointWriteTime>},
    {{"pg_stat_bgwriter_checkpoint_sync_time_total", MetricType::counter,
      "Total amount of time that has been spent in the portion of checkpoint processing where "
      "files are synchronized to disk, in milliseconds"},
     Since::before17,
     read<&addlData::checkpointSyncTime>},
    {{"pg_stat_bgwriter_buffers_checkpoint_total", MetricType::counter,
      "Number of buffers written during checkpoints"},
     Since::before17,
     read<&addlData::buffersCheckpoint>},
    {{"pg_stat_bgwriter_buffers_clean_total", MetricType::counter,
      "Number of buffers written by the background writer"},
     Since::always,
     read<&addlData::buffersClean>},
    {{"pg_stat_bgwriter_maxwritten_clean_total", MetricType::counter,
      "Number of times the background writer stopped a cleaning scan because it had written too "
      "many buffers"},
     Since::always,
     read<&addlData::maxwrittenClean>},
    {{"pg_stat_bgwriter_buffers_backend_total", MetricType::counter,
      "Number of buffers written directly by a backend"},
     Since::before17,
     read<&addlData::buffersBackend>},
    {{"pg_stat_bgwriter_buffers_backend_fsync_total", MetricType::counter,
      "Number of times a backend had to execute its own fsync call"},
     Since::before17,
     read<&addlData::buffersBackendFsync>},
    {{"pg_stat_bgwriter_buffers_alloc_total", MetricType::counter, "Number of buffers allocated"},
     Since::always,
     read<&addlData::buffersAlloc>},
    {{"pg_stat_bgwriter_stats_reset_total", MetricType::counter,
      "Time at which these statistics were last reset"},
     Since::always,
     read<&addlData::bgwriterStatsReset>},
    {{"pg_stat_checkpointer_num_timed_total", MetricType::counter,
      "Number of scheduled checkpoints that have been performed"},
     Since::from17,
     read<&addlData::checkpointsTimed>},
    {{"pg_stat_checkpointer_num_requested_total", MetricType::counter,
      "Number of requested checkpoints that have been performed"},
     Since::from17,
     read<&addlData::checkpointsReq>},
    {{"pg_stat_checkpointer_restartpoints_timed_total", MetricType::counter,
      "Number of scheduled restartpoints due to timeout or after a failed attempt to perform it"},
     Since::from17,
     read<&addlData::restartpointsTimed>},
    {{"pg_stat_checkpointer_restartpoints_req_total", MetricType::counter,
      "Number of requested restartpoints"},
     Since::from17,
     read<&addlData::restartpointsReq>},
    {{"pg_stat_checkpointer_restartpoints_done_total", MetricType::counter,
      "Number of restartpoints that have been performed"},
     Since::from17,
     read<&addlData::restartpointsDone>},
    {{"pg_stat_checkpointer_write_time_total", MetricType::counter,
      "Total amount of time that has been spent in the portion of processing checkpoints and "
      "restartpoints where files are written to disk, in milliseconds"},
     Since::from17,
     read<&addlData::checkpointWriteTime>},
    {{"pg_stat_checkpointer_sync_time_total", MetricType::counter,
      "Total amount of time that has been spent in the portion of processing checkpoints and "
      "restartpoints where files are synchronized to disk, in milliseconds"},
     Since::from17,
     read<&addlData::checkpointSyncTime>},
    {{"pg_stat_checkpointer_buffers_written_total", MetricType::counter,
      "Number of buffers written during checkpoints and restartpoints"},
     Since::from17,
     read<&addlData::buffersCheckpoint>},
    {{"pg_stat_checkpointer_stats_reset_total", MetricType::counter,
      "Time at which these statistics were last reset"},
     Since::from17,
     read<&addlData::checkpointerStatsReset>},
};

// Compares with server_version_num, where 170000 is the first number of major version 17: 160004
// passes before17, 170000 passes from17.
bool exists(Since since, int64_t versionNum) {
  switch (since) {
    case Since::before17:
      return versionNum < 170000;
    case Since::from17:
      return versionNum >= 170000;
    case Since::always:
      break;
  }
  // Reached by Since::always, whose case leaves the switch.
  return true;
}

// Families are the outer loop and servers the inner one, so that the samples of a family stay
// together even when servers of both version ranges are listed. A family is begun even if no
// server has a sample for it.
void renderCounters(Exposition& e, std::span<const View> views) {
  for (const auto& c : counterFamilies) {
    e.begin(c.family);
    for (const auto& v : views) {
      // The order of the tests matters: live() has to hold before v.data is followed, and Counters
      // must be present before the value is read.
      if (!v.live() || !v.data->Counters || !exists(c.since, v.data->VersionNum)) continue;
      e.sample({{"server", v.name}}, c.value(*v.data->Counters));
    }
  }
}

// A sender's series: the exporter's labels, with the slot's real name.
void senderSample(Exposition& e, const View& v, const model::wsrsInfo& p, int64_t value) {
  // The sender must be present, as it is read unchecked; senders() tests that. The slot may be
  // missing and then gives an empty label. Both arms of the conditional are string views, so the
  // name is not copied into a temporary string.
  e.sample({{"server", v.name},
            {"application_name", p.WS->ApplicationName},
            {"client_addr", p.WS->ClientAddr},
            {"state", p.WS->State},
            {"slot_name", p.RS ? std::string_view(p.RS->Name) : std::string_view()}},
           value);
}

// The member pointer picks which optional field of the sender is written, so one loop serves
// several families.
void senders(Exposition& e, const View& v, std::optional<int64_t> model::wsInfo::*value) {
  if (!v.live() || !v.data->WSRS) return;
  for (const auto& p : *v.data->WSRS) {
    // The first two tests ask whether there is a sender and whether the field has a value, not
    // whether it is nonzero: a lag of 0 is still written.
    if (p.WS && (*p.WS.*value)) senderSample(e, v, p, *(*p.WS.*value));
  }
}

// Calls f for each entry that has a slot and passes over senders without one. The reference given
// to f points into the snapshot.
template <class F>
void slots(const View& v, F f) {
  if (!v.live() || !v.data->WSRS) return;
  for (const auto& p : *v.data->WSRS) {
    if (p.RS) f(*p.RS);
  }
}

void slotSample(Exposition& e, const View& v, const model::rsInfo& rs, int64_t value) {
  e.sample({{"server", v.name}, {"slot_name", rs.Name}, {"database", rs.Database}}, value);
}

// Index i is cast to a Section, so sectionNames must list the sections in the order of their enum
// values, starting at 0.
bool anySectionFailed(const serverData& d) {
  for (size_t i = 0; i < model::sectionNames.size(); ++i) {
    if (d.FailedSections.contains(static_cast<model::Section>(i))) return true;
  }
  return false;
}

// The emitters capture nothing and get all they need from the view. Each decides for itself
// whether a missing value means no sample, a zero or NaN.
const Entry instanceFamilies[] = {
    {{"pg_static", MetricType::legacy, "Version string as reported by postgres"},
     [](Exposition& e, const View& v) {
       if (!v.live() || v.data->VersionNum <= 0) return;
       // The exporter's short version is the three-part form of server_version_num.
       std::array<char, 48> buf;
       const int64_t n = v.data->VersionNum;
       // 170004 gives 17 and 4, hence "17.4.0". Even the largest int64_t needs only 22 characters,
       // so the buffer cannot cut the text short. The string view points into buf and is valid
       // only inside this function.
       const auto end = fmt::format_to_n(buf.data(), buf.size(), "{}.{}.0", n / 10000, n % 10000);
       const std::string_view shortVersion(buf.data(), end.out);
       e.sample(
           {{"server", v.name}, {"version", v.data->VersionText}, {"short_version", shortVersion}},
           int64_t{1});
     }},
    {{"pg_stat_archiver_last_archive_age", MetricType::gauge,
      "Time in seconds since last WAL segment was successfully archived"},
     [](Exposition& e, const View& v) {
       // A negative count marks the archiver figures as unknown, which gives no sample and so
       // differs from NaN.
       if (!v.live() || v.data->WALArchivedCount < 0) return;
       // Never archived is NaN, as the exporter gives it.
       const auto last = v.data->WALLastArchivedSeconds;
       // The age is taken at the time of the snapshot, not of the scrape. With FetchedAt 1000.5
       // and a last archiving at 990 it is 10.5; a last archiving at 1002 would give -1.5 and is
       // raised to 0.
       e.sample({{"server", v.name}}, last ? std::max(0.0, unixSeconds(v.data->FetchedAt) - *last)
                                           : std::numeric_limits<double>::quiet_NaN());
     }},
    {{"pg_replication_slots_active", MetricType::gauge, "Flag indicating if the slot is active"},
     [](Exposition& e, const View& v) {
       slots(v, [&](const model::rsInfo& rs) { slotSample(e, v, rs, int64_t{rs.Active}); });
     }},
    {{"pg_replication_slots_pg_wal_lsn_diff", MetricType::gauge,
      "WAL retained by the slot in bytes: the current position minus its restart_lsn"},
     [](Exposition& e, const View& v) {
       slots(v, [&](const model::rsInfo& rs) {
         // A slot whose retained size is unknown has no series, since a 0 would claim that it
         // holds back nothing.
         if (rs.RetainedBytes) slotSample(e, v, rs, *rs.RetainedBytes);
       });
     }},
    {{"pg_stat_replication_pg_wal_lsn_diff", MetricType::gauge,
      "Lag in bytes between the primary's current WAL position and the standby's replay"},
     [](Exposition& e, const View& v) { senders(e, v, &model::wsInfo::ReplayLagBytes); }},
    {{"pg_stat_replication_pg_current_wal_lsn_bytes", MetricType::gauge, "WAL position in bytes"},
     [](Exposition& e, const View& v) { senders(e, v, &model::wsInfo::CurrentWALBytes); }},
    {{"pg_replication_last_replay_seconds", MetricType::gauge,
      "Seconds since the last transaction replayed on a standby; 0 on a primary"},
     [](Exposition& e, const View& v) {
       if (!v.live()) return;
       // Only a server with primary data and no standby data counts as a primary here. If both are
       // present the standby branch below decides, and if neither is, nothing is written.
       if (v.data->Primary && !v.data->Standby) return e.sample({{"server", v.name}}, int64_t{0});
       if (!v.data->Standby || !v.data->Standby->LastTxnSeconds) return;
       e.sample({{"server", v.name}},
                std::max(0.0, unixSeconds(v.data->FetchedAt) - *v.data->Standby->LastTxnSeconds));
     }},
    {{"pg_exporter_last_scrape_error", MetricType::gauge,
      "1 when the server's last cycle failed to connect or any of its sections failed, else 0"},
     [](Exposition& e, const View& v) {
       // Asks for data, not for a live view, because a failed connection is just what has to be
       // reported. A server with no snapshot yet has no series.
       if (v.data) e.sample({{"server", v.name}}, int64_t{!v.live() || anySectionFailed(*v.data)});
     }},
};

// Servers of different versions have different settings, and each family
// must be written whole: the servers' sorted lists are merged, one family
// at a time.
void renderSettings(Exposition& e, std::span<const View> views) {
  // next[i] is the position in the settings of views[i]. The vector keeps its memory between calls
  // on a thread, so the positions of the last call must be reset here.
  thread_local std::vector<size_t> next;
  next.assign(views.size(), 0);
  // Gives the setting at a server's position, or null when the server is not live, has no settings
  // or has used them all up.
  const auto current = [&](size_t i) -> const model::settingValue* {
    const View& v = views[i];
    if (!v.live() || !v.data->Settings || next[i] >= v.data->Settings->size()) return nullptr;
    return &(*v.data->Settings)[next[i]];
  };
  // The servers whose next setting is the family's, found in one comparison
  // each: most servers have the same settings.
  thread_local std::vector<size_t> holding;
  // Each round writes the smallest name still waiting. With A holding a, c and B holding a, b, the
  // rounds are a for both, b for B and c for A. This needs every list sorted by metricName(); a
  // list out of order could begin the same family twice.
  for (;;) {
    const model::settingValue* first = nullptr;
    holding.clear();
    for (size_t i = 0; i < views.size(); ++i) {
      const auto* s = current(i);
      if (s == nullptr) continue;
      // The -1 makes the first setting found in a round the candidate without comparing it to
      // anything.
      const int order = first == nullptr ? -1 : s->metricName().compare(first->metricName());
      // A smaller name displaces the candidate, so the servers collected for the old one are
      // dropped; they keep their positions and come up again in a later round.
      if (order < 0) {
        first = s;
        holding.clear();
      }
      if (order <= 0) holding.push_back(i);
    }
    if (first == nullptr) break;
    // A gauge ending in "_count" fails the lint, so it goes untyped.
    const std::string_view name = first->metricName();
    // Type and help come from the first server in the order of the views that has this setting,
    // even if another server words the help differently.
    const Family family{name, name.ends_with("_count") ? MetricType::legacy : MetricType::gauge,
                        first->help()};
    e.begin(family);
    // Only the servers just written move on, and the value must be read before the position is
    // raised. At least one server advances in every round, so the loop ends.
    for (const size_t i : holding) {
      e.sample({{"server", views[i].name}}, current(i)->value);
      ++next[i];
    }
  }
}

}  // namespace

// The order of the three calls is the order of the output.
void renderInstanceFamilies(Exposition& e, std::span<const View> views) {
  renderCounters(e, views);
  for (const auto& entry : instanceFamilies) {
    e.begin(entry.family);
    for (const auto& v : views) entry.emit(e, v);
  }
  renderSettings(e, views);
}

}  // namespace skerry::web
