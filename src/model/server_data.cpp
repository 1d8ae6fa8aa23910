#include "model/server_data.hpp"

#include <array>
#include <utility>

namespace skerry::model {

namespace {

// The six counts of backendInfo, each with its change field.
constexpr std::array<std::pair<int64_t backendInfo::*, int64_t backendInfo::*>, 6> countsAndDeltas{{
    {&backendInfo::SystemBEs, &backendInfo::DeltaSystemBEs},
    {&backendInfo::ClientBEsIdling, &backendInfo::DeltaClientBEsIdling},
    {&backendInfo::ClientBEsIdlingInTx, &backendInfo::DeltaClientBEsIdlingInTx},
    {&backendInfo::ClientBEsRunning, &backendInfo::DeltaClientBEsRunning},
    {&backendInfo::ClientBEsBlocked, &backendInfo::DeltaClientBEsBlocked},
    {&backendInfo::ClientBEsOther, &backendInfo::DeltaClientBEsOther},
}};

void writeRecord(json::Writer& w, const backendInfo& b) {
  w.beginObject();
  w.key("system_bes").integer(b.SystemBEs);
  w.key("delta_system_bes").integer(b.DeltaSystemBEs);
  w.key("client_bes_idling").integer(b.ClientBEsIdling);
  w.key("delta_client_bes_idling").integer(b.DeltaClientBEsIdling);
  w.key("client_bes_idling_in_tx").integer(b.ClientBEsIdlingInTx);
  w.key("delta_client_bes_idling_in_tx").integer(b.DeltaClientBEsIdlingInTx);
  w.key("client_bes_running").integer(b.ClientBEsRunning);
  w.key("delta_client_bes_running").integer(b.DeltaClientBEsRunning);
  w.key("client_bes_blocked").integer(b.ClientBEsBlocked);
  w.key("delta_client_bes_blocked").integer(b.DeltaClientBEsBlocked);
  w.key("client_bes_other").integer(b.ClientBEsOther);
  w.key("delta_client_bes_other").integer(b.DeltaClientBEsOther);
  w.key("txns_open").string(b.TxnsOpen);
  w.endObject();
}

void writeRecord(json::Writer& w, const primaryInfo& p) {
  w.beginObject();
  w.key("lsn").string(p.LSN);
  w.endObject();
}

void writeRecord(json::Writer& w, const standbyInfo& s) {
  w.beginObject();
  w.key("received_lsn").string(s.ReceivedLSN);
  w.key("replayed_lsn").string(s.ReplayedLSN);
  w.key("paused").boolean(s.Paused);
  w.key("last_txn_time").string(s.LastTxn);
  w.key("receiver_status").string(s.ReceiverStatus);
  w.key("sender").string(s.Sender);
  w.key("slot").string(s.Slot);
  w.key("conflicts").integer(s.Conflicts);
  w.endObject();
}

void writeRecord(json::Writer& w, const wsInfo& s) {
  w.beginObject();
  w.key("state").string(s.State);
  w.key("client").string(s.Client);
  w.key("write_lag").string(s.WriteLag);
  w.key("flush_lag").string(s.FlushLag);
  w.key("replay_lag").string(s.ReplayLag);
  w.key("sent_lsn").string(s.SentLSN);
  w.key("logical").boolean(s.Logical);
  w.endObject();
}

void writeRecord(json::Writer& w, const rsInfo& s) {
  w.beginObject();
  w.key("name").string(s.Name);
  w.key("logical").boolean(s.Logical);
  w.key("active").boolean(s.Active);
  w.key("inactive_since").string(s.InactiveSince);
  w.key("wal_status").string(s.WALStatus);
  w.endObject();
}

void writeRecord(json::Writer& w, const wsrsInfo& s) {
  w.beginObject();
  if (s.WS) writeRecord(w.key("ws"), *s.WS);
  if (s.RS) writeRecord(w.key("rs"), *s.RS);
  w.endObject();
}

void writeRecord(json::Writer& w, const subscriberInfo& s) {
  w.beginObject();
  w.key("name").string(s.Name);
  w.key("received_lsn").string(s.ReceivedLSN);
  w.key("sync_errors").integer(s.SyncErrors);
  w.key("apply_errors").integer(s.ApplyErrors);
  w.key("conflicts").integer(s.Conflicts);
  w.endObject();
}

void writeRecord(json::Writer& w, const progressInfo& p) {
  w.beginObject();
  w.key("started_at").instant(p.StartedAt);
  w.key("user").string(p.User);
  w.key("db").string(p.DB);
  w.key("command").string(p.Command);
  w.key("phase").string(p.Phase);
  w.key("table").string(p.Table);
  w.key("waiting_for").string(p.WaitingFor);
  w.key("status").string(p.Status);
  w.endObject();
}

void writeRecord(json::Writer& w, const idlingInTxBEInfo& b) {
  w.beginObject();
  w.key("pid").integer(b.PID);
  w.key("datname").string(b.Datname);
  w.key("usename").string(b.Usename);
  w.key("appname").string(b.Appname);
  w.key("from").string(b.From);
  w.key("since").string(b.Since);
  w.key("query").string(b.Query);
  w.endObject();
}

void writeRecord(json::Writer& w, const blockingBEInfo& b) {
  w.beginObject();
  w.key("pid").integer(b.PID);
  w.key("usename").string(b.Usename);
  w.key("datname").string(b.Datname);
  w.key("appname").string(b.Appname);
  w.key("query").string(b.Query);
  w.key("lock_mode").string(b.LockMode);
  w.endObject();
}

void writeRecord(json::Writer& w, const blockedBEInfo& b) {
  w.beginObject();
  w.key("pid").integer(b.PID);
  w.key("usename").string(b.Usename);
  w.key("datname").string(b.Datname);
  w.key("appname").string(b.Appname);
  w.key("query").string(b.Query);
  w.key("lock_type").string(b.LockType);
  w.key("lock_mode").string(b.LockMode);
  w.key("relation").string(b.Relation);
  w.key("since").string(b.Since);
  w.key("waiting_for").beginArray();
  for (const auto& blocking : b.WaitingFor) writeRecord(w, blocking);
  w.endArray();
  w.endObject();
}

// Writes a list that may be absent as null, else as an array.
template <class T>
void writeList(json::Writer& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& item : *list) writeRecord(w, item);
  w.endArray();
}

}  // namespace

void backendInfo::setInvalid() {
  for (const auto& [count, delta] : countsAndDeltas) this->*count = -1;
}

void backendInfo::setDeltas(const backendInfo& prev) {
  if (prev.SystemBEs == -1) return;
  for (const auto& [count, delta] : countsAndDeltas) this->*delta = this->*count - prev.*count;
}

void writeJson(json::Writer& w, const serverData& d) {
  w.beginObject();
  w.key("server_name").string(d.Name);
  w.key("fetched_at").instant(d.FetchedAt);
  w.key("next_at").instant(d.NextAt);
  if (!d.Error.empty()) w.key("error").string(d.Error);
  w.key("version").string(d.Version);
  w.key("version_num").integer(d.VersionNum);
  w.key("started_at").string(d.StartedAt);
  w.key("reloaded_at").string(d.ReloadedAt);
  w.key("xid_oldest").string(d.XIDOldest);
  w.key("xid_next").string(d.XIDNext);
  w.key("xid_range").string(d.XIDRange);
  w.key("xid_oldest_db").string(d.XIDOldestDB);
  writeRecord(w.key("bes"), d.Backends);
  w.key("tps").integer(d.TPS);
  w.key("vacuum_count").integer(d.VacuumCount);
  w.key("delta_vacuum_count").integer(d.DeltaVacuumCount);
  w.key("wal_file_count").integer(d.WALFileCount);
  w.key("delta_wal_file_count").integer(d.DeltaWALFileCount);
  w.key("wal_arch_enabled").boolean(d.WALArchivingEnabled);
  w.key("ready_wal_file_count").integer(d.ReadyWALFileCount);
  w.key("delta_ready_wal_file_count").integer(d.DeltaReadyWALFileCount);
  writeList(w.key("wsrs"), d.WSRS);
  if (d.Primary) writeRecord(w.key("primary"), *d.Primary);
  if (d.Standby) writeRecord(w.key("standby"), *d.Standby);
  writeList(w.key("subscribers"), d.Subscribers);
  w.key("wal_file_size").integer(d.WALFileSize);
  w.key("delta_wal_file_size").integer(d.DeltaWALFileSize);
  w.key("wal_archived_count").integer(d.WALArchivedCount);
  w.key("delta_wal_archived_count").integer(d.DeltaWALArchivedCount);
  w.key("wal_failed_count").integer(d.WALFailedCount);
  w.key("delta_wal_failed_count").integer(d.DeltaWALFailedCount);
  w.key("wal_last_archived").string(d.WALLastArchived);
  w.key("wal_last_failed").string(d.WALLastFailed);
  w.key("wal_archival_rate").number(d.WALArchivalRate);
  w.key("bgw_disk_bytes").number(d.BGWDiskWrite);
  w.key("cps_timed").number(d.CPSTimed);
  w.key("cps_requested").number(d.CPSRequested);
  w.key("cp_disk_time").number(d.CPDiskTime);
  w.key("cp_disk_bytes").number(d.CPDiskWrite);
  if (d.Progress && !d.Progress->empty()) writeList(w.key("progress"), d.Progress);
  w.endObject();
}

void writeJson(json::Writer& w, const std::optional<std::vector<idlingInTxBEInfo>>& list) {
  writeList(w, list);
}

void writeJson(json::Writer& w, const std::optional<std::vector<blockedBEInfo>>& list) {
  writeList(w, list);
}

Result<std::string> toJson(const serverData& d) {
  std::string out;
  json::Writer w(out);
  writeJson(w, d);
  if (!w.ok()) return std::unexpected(w.status().error());
  return out;
}

}  // namespace skerry::model
