#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "json/writer.hpp"
#include "model/database_stats.hpp"
#include "model/database_totals.hpp"
#include "model/long_query.hpp"
#include "model/progress_kind.hpp"
#include "model/section.hpp"
#include "model/setting_value.hpp"

namespace skerry::model {

// Backend counts by state; -1 in the six counts marks a failed section.
struct backendInfo {
  int64_t SystemBEs = 0;
  int64_t DeltaSystemBEs = 0;
  int64_t ClientBEsIdling = 0;
  int64_t DeltaClientBEsIdling = 0;
  int64_t ClientBEsIdlingInTx = 0;
  int64_t DeltaClientBEsIdlingInTx = 0;
  int64_t ClientBEsRunning = 0;
  int64_t DeltaClientBEsRunning = 0;
  int64_t ClientBEsBlocked = 0;
  int64_t DeltaClientBEsBlocked = 0;
  int64_t ClientBEsOther = 0;
  int64_t DeltaClientBEsOther = 0;
  std::string TxnsOpen;
  // Not part of the JSON form: the age that TxnsOpen shows, in seconds.
  double TxnsOpenSeconds = 0;

  void setInvalid();
  // Leaves the changes alone when the previous counts were invalid.
  void setDeltas(const backendInfo& prev);
};

struct primaryInfo {
  std::string LSN;
};

struct standbyInfo {
  std::string ReceivedLSN;
  std::string ReplayedLSN;
  bool Paused = false;
  std::string LastTxn;
  std::string ReceiverStatus;
  std::string Sender;
  std::string Slot;
  int64_t Conflicts = 0;
  // Not part of the JSON form: the time that LastTxn shows, in Unix seconds.
  std::optional<double> LastTxnSeconds = {};
};

struct wsInfo {
  std::string State;
  std::string Client;
  std::string WriteLag;
  std::string FlushLag;
  std::string ReplayLag;
  std::string SentLSN;
  bool Logical = false;
  // Not part of the JSON form: the lags that the texts show, in seconds;
  // nothing where the text is empty.
  std::optional<double> WriteLagSeconds = {};
  std::optional<double> FlushLagSeconds = {};
  std::optional<double> ReplayLagSeconds = {};
  // Not part of the JSON form: who the standby is, and WAL positions in
  // bytes (the server's current one, and how far replay lags behind it).
  std::string ApplicationName = {};
  std::string ClientAddr = {};
  std::optional<int64_t> CurrentWALBytes = {};
  std::optional<int64_t> ReplayLagBytes = {};
};

struct rsInfo {
  std::string Name;
  bool Logical = false;
  bool Active = false;
  std::string InactiveSince;
  std::string WALStatus;
  // Not part of the JSON form: what InactiveSince shows, in seconds.
  std::optional<double> InactiveSinceSeconds = {};
  // Not part of the JSON form: the slot's database (empty for a physical
  // slot) and the WAL it retains, in bytes.
  std::string Database = {};
  std::optional<int64_t> RetainedBytes = {};
};

// A WAL sender paired with its replication slot; at least one is present.
struct wsrsInfo {
  std::optional<wsInfo> WS;
  std::optional<rsInfo> RS;
};

struct subscriberInfo {
  std::string Name;
  std::string ReceivedLSN;
  int64_t SyncErrors = 0;
  int64_t ApplyErrors = 0;
  int64_t Conflicts = 0;
  // Not part of the JSON form: when either error count last rose, the
  // epoch when it has not been seen to.
  std::chrono::system_clock::time_point ErrorsRoseAt = {};
};

struct progressInfo {
  std::chrono::system_clock::time_point StartedAt;
  std::string User;
  std::string DB;
  std::string Command;
  std::string Phase;
  std::string Table;
  std::string WaitingFor;
  std::string Status;
  // Not part of the JSON form: the view that reported the command.
  ProgressKind Kind = ProgressKind::vacuum;
};

struct idlingInTxBEInfo {
  int64_t PID = 0;
  std::string Datname;
  std::string Usename;
  std::string Appname;
  std::string From;
  std::string Since;
  std::string Query;
  // Not part of the JSON form: what Since shows, in seconds.
  double SinceSeconds = 0;
};

struct blockingBEInfo {
  int64_t PID = 0;
  std::string Usename;
  std::string Datname;
  std::string Appname;
  std::string Query;
  std::string LockMode;
};

struct blockedBEInfo {
  int64_t PID = 0;
  std::string Usename;
  std::string Datname;
  std::string Appname;
  std::string Query;
  std::string LockType;
  std::string LockMode;
  std::string Relation;
  std::string Since;
  std::vector<blockingBEInfo> WaitingFor;
  // Not part of the JSON form: what Since shows, in seconds.
  double SinceSeconds = 0;
};

// One row of the blocked-backends query before grouping.
struct combinedRow {
  blockedBEInfo blocked;
  blockingBEInfo blocking;
};

// Raw cumulative counters of the background writer and the checkpointer.
struct addlData {
  int64_t bgwDiskWriteBytes = 0;
  int64_t cpsTimed = 0;
  int64_t cpsRequested = 0;
  double cpDiskWriteTime = 0;
  int64_t cpDiskWriteBytes = 0;
  // The views' own counters as they read them: times in milliseconds,
  // resets in Unix seconds. From version 17 on, the checkpoint counters
  // come from pg_stat_checkpointer.
  int64_t checkpointsTimed = 0;
  int64_t checkpointsReq = 0;
  double checkpointWriteTime = 0;
  double checkpointSyncTime = 0;
  int64_t buffersCheckpoint = 0;
  int64_t buffersClean = 0;
  int64_t maxwrittenClean = 0;
  int64_t buffersBackend = 0;
  int64_t buffersBackendFsync = 0;
  int64_t buffersAlloc = 0;
  double bgwriterStatsReset = 0;
  int64_t restartpointsTimed = 0;
  int64_t restartpointsReq = 0;
  int64_t restartpointsDone = 0;
  double checkpointerStatsReset = 0;
};

// The snapshot of one server from one cycle. Lists held in std::optional
// tell "never set" (JSON null) from "set but empty" ([]).
struct serverData {
  std::string Name;
  std::chrono::system_clock::time_point FetchedAt;
  std::chrono::system_clock::time_point NextAt;
  std::string Error;
  std::string Version;
  int64_t VersionNum = 0;
  std::string StartedAt;
  std::string ReloadedAt;
  std::string XIDOldest;
  std::string XIDNext;
  std::string XIDRange;
  std::string XIDOldestDB;
  backendInfo Backends;
  int64_t TPS = 0;
  int64_t VacuumCount = 0;
  int64_t DeltaVacuumCount = 0;
  int64_t WALFileCount = 0;
  int64_t DeltaWALFileCount = 0;
  bool WALArchivingEnabled = false;
  int64_t ReadyWALFileCount = 0;
  int64_t DeltaReadyWALFileCount = 0;
  std::optional<std::vector<wsrsInfo>> WSRS;
  std::optional<primaryInfo> Primary;
  std::optional<standbyInfo> Standby;
  std::optional<std::vector<subscriberInfo>> Subscribers;
  int64_t WALFileSize = 0;
  int64_t DeltaWALFileSize = 0;
  int64_t WALArchivedCount = 0;
  int64_t DeltaWALArchivedCount = 0;
  int64_t WALFailedCount = 0;
  int64_t DeltaWALFailedCount = 0;
  std::string WALLastArchived;
  std::string WALLastFailed;
  double WALArchivalRate = 0;
  double BGWDiskWrite = 0;
  double CPSTimed = 0;
  double CPSRequested = 0;
  double CPDiskTime = 0;
  double CPDiskWrite = 0;
  std::optional<std::vector<progressInfo>> Progress;
  // Not part of the JSON form: kept for the next cycle's TPS, and the two
  // lists served on their own.
  int64_t TxnCount = 0;
  std::optional<std::vector<idlingInTxBEInfo>> IdlingInTxBEs;
  std::optional<std::vector<blockedBEInfo>> BlockedBEs;
  // Not part of the JSON form, for the metrics: how long the cycle took, the
  // sections that failed, and the raw counters of the background writer and
  // the checkpointer when both were read.
  std::chrono::nanoseconds RefreshDuration{0};
  SectionFailures FailedSections;
  std::optional<addlData> Counters;
  // Not part of the JSON form: the per-database statistics summed.
  std::optional<databaseTotals> DatabaseTotals;
  // Not part of the JSON form, for the metrics: the values that the texts
  // of the same names show. Times are Unix seconds, nothing where the text
  // is empty; the ID range is -1 where it is unknown.
  std::optional<double> StartedAtSeconds;
  std::optional<double> ReloadedAtSeconds;
  int64_t XIDRangeCount = -1;
  std::optional<double> WALLastArchivedSeconds;
  std::optional<double> WALLastFailedSeconds;
  // Not part of the JSON form, for the metrics: the text of version(), and
  // the numeric and boolean settings, shared by every snapshot until the
  // server reloads its configuration.
  std::string VersionText;
  std::shared_ptr<const std::vector<settingValue>> Settings;
  // pg_conf_load_time() in Unix seconds with its fraction, which tells two
  // reloads within one second apart; 0 where unknown.
  double ConfLoadTime = 0;
  // Not part of the JSON form, for the metrics: the per-database statistics,
  // when they were read.
  std::optional<databasesInfo> Databases;
  // Not part of the JSON form, for the history: the WAL position in bytes, the
  // primary's current one or the standby's replayed one.
  std::optional<int64_t> CurrentWALBytes;
  // Not part of the JSON form, served on its own: the long-running queries.
  std::optional<std::vector<longQueryInfo>> LongQueries;
  // Not part of the JSON form, for the health rules: when the current
  // outage began (its first failed cycle), and the failed archiving count
  // at the last success that a cycle saw (-1 when none has been seen).
  std::chrono::system_clock::time_point DownSince = {};
  int64_t WALFailedAtSuccess = -1;
};

// The JSON forms. A rate that is NaN or infinite leaves an error in the
// writer's status.
void writeJson(json::Writer& w, const serverData& d);
void writeJson(json::Writer& w, const std::optional<std::vector<idlingInTxBEInfo>>& list);
void writeJson(json::Writer& w, const std::optional<std::vector<blockedBEInfo>>& list);

Result<std::string> toJson(const serverData& d);

}  // namespace skerry::model
