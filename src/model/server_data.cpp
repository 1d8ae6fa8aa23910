/*
 * Turns server snapshots into JSON and computes how backend counts change between two snapshots.
 * The fieldsOf tables pair JSON names with member pointers; writeRecord walks the table for a
 * record's type, asks written whether a member appears, and passes it to the writeValue overload
 * for its type. Records, lists and optionals recurse through writeValue, so nesting needs no code
 * of its own. Output order is table order. Overload order matters here: helpers in the unnamed
 * namespace are found from templates only if declared above them.
 */
#include "model/server_data.hpp"

#include <array>
#include <tuple>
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

// What a member does when it holds nothing: an absent optional record is
// always left out, an absent list written as null unless it is left out.
enum class WhenEmpty { write, omit };

// One JSON member of a record: its name and the field that holds its value.
template <class Record, class Member>
struct Field {
  // Passed to the writer just before the value, and only when the member is written.
  json::Key key;
  // A pointer to member holds no data, so one constant table serves every record of the type.
  Member Record::*member;
  // Looked at for strings and optional lists; the other written overloads ignore it.
  WhenEmpty whenEmpty;
};

// Deduces both template arguments from the member pointer, so the tables need not name the field
// types.
template <class Record, class Member>
constexpr Field<Record, Member> field(json::Key key, Member Record::*member,
                                      WhenEmpty whenEmpty = WhenEmpty::write) {
  return {key, member, whenEmpty};
}

// The members of each record, in the order they are written.
constexpr auto fieldsOf(const backendInfo*) {
  // The pointer parameter merely selects the overload and is never read, which lets callers pass
  // null without having a record at hand.
  return std::tuple{
      field("system_bes", &backendInfo::SystemBEs),
      field("delta_system_bes", &backendInfo::DeltaSystemBEs),
      field("client_bes_idling", &backendInfo::ClientBEsIdling),
      field("delta_client_bes_idling", &backendInfo::DeltaClientBEsIdling),
      field("client_bes_idling_in_tx", &backendInfo::ClientBEsIdlingInTx),
      field("delta_client_bes_idling_in_tx", &backendInfo::DeltaClientBEsIdlingInTx),
      field("client_bes_running", &backendInfo::ClientBEsRunning),
      field("delta_client_bes_running", &backendInfo::DeltaClientBEsRunning),
      field("client_bes_blocked", &backendInfo::ClientBEsBlocked),
      field("delta_client_bes_blocked", &backendInfo::DeltaClientBEsBlocked),
      field("client_bes_other", &backendInfo::ClientBEsOther),
      field("delta_client_bes_other", &backendInfo::DeltaClientBEsOther),
      field("txns_open", &backendInfo::TxnsOpen),
  };
}

constexpr auto fieldsOf(const primaryInfo*) {
  return std::tuple{field("lsn", &primaryInfo::LSN)};
}

// JSON names are independent of the C++ ones: LastTxn is written as last_txn_time. Renaming a
// struct field therefore leaves the output unchanged, while editing a string here changes what
// readers receive.
constexpr auto fieldsOf(const standbyInfo*) {
  return std::tuple{
      field("received_lsn", &standbyInfo::ReceivedLSN),
      field("replayed_lsn", &standbyInfo::ReplayedLSN),
      field("paused", &standbyInfo::Paused),
      field("last_txn_time", &standbyInfo::LastTxn),
      field("receiver_status", &standbyInfo::ReceiverStatus),
      field("sender", &standbyInfo::Sender),
      field("slot", &standbyInfo::Slot),
      field("conflicts", &standbyInfo::Conflicts),
  };
}

constexpr auto fieldsOf(const wsInfo*) {
  return std::tuple{
      field("state", &wsInfo::State),          field("client", &wsInfo::Client),
      field("write_lag", &wsInfo::WriteLag),   field("flush_lag", &wsInfo::FlushLag),
      field("replay_lag", &wsInfo::ReplayLag), field("sent_lsn", &wsInfo::SentLSN),
      field("logical", &wsInfo::Logical),
  };
}

constexpr auto fieldsOf(const rsInfo*) {
  return std::tuple{
      field("name", &rsInfo::Name),
      field("logical", &rsInfo::Logical),
      field("active", &rsInfo::Active),
      field("inactive_since", &rsInfo::InactiveSince),
      field("wal_status", &rsInfo::WALStatus),
  };
}

constexpr auto fieldsOf(const wsrsInfo*) {
  return std::tuple{field("ws", &wsrsInfo::WS), field("rs", &wsrsInfo::RS)};
}

constexpr auto fieldsOf(const subscriberInfo*) {
  return std::tuple{
      field("name", &subscriberInfo::Name),
      field("received_lsn", &subscriberInfo::ReceivedLSN),
      field("sync_errors", &subscriberInfo::SyncErrors),
      field("apply_errors", &subscriberInfo::ApplyErrors),
      field("conflicts", &subscriberInfo::Conflicts),
  };
}

constexpr auto fieldsOf(const progressInfo*) {
  return std::tuple{
      field("started_at", &progressInfo::StartedAt),
      field("user", &progressInfo::User),
      field("db", &progressInfo::DB),
      field("command", &progressInfo::Command),
      field("phase", &progressInfo::Phase),
      field("table", &progressInfo::Table),
      field("waiting_for", &progressInfo::WaitingFor),
      field("status", &progressInfo::Status),
  };
}

constexpr auto fieldsOf(const idlingInTxBEInfo*) {
  return std::tuple{
      field("pid", &idlingInTxBEInfo::PID),         field("datname", &idlingInTxBEInfo::Datname),
      field("usename", &idlingInTxBEInfo::Usename), field("appname", &idlingInTxBEInfo::Appname),
      field("from", &idlingInTxBEInfo::From),       field("since", &idlingInTxBEInfo::Since),
      field("query", &idlingInTxBEInfo::Query),
  };
}

constexpr auto fieldsOf(const blockingBEInfo*) {
  return std::tuple{
      field("pid", &blockingBEInfo::PID),         field("usename", &blockingBEInfo::Usename),
      field("datname", &blockingBEInfo::Datname), field("appname", &blockingBEInfo::Appname),
      field("query", &blockingBEInfo::Query),     field("lock_mode", &blockingBEInfo::LockMode),
  };
}

constexpr auto fieldsOf(const blockedBEInfo*) {
  return std::tuple{
      field("pid", &blockedBEInfo::PID),
      field("usename", &blockedBEInfo::Usename),
      field("datname", &blockedBEInfo::Datname),
      field("appname", &blockedBEInfo::Appname),
      field("query", &blockedBEInfo::Query),
      field("lock_type", &blockedBEInfo::LockType),
      field("lock_mode", &blockedBEInfo::LockMode),
      field("relation", &blockedBEInfo::Relation),
      field("since", &blockedBEInfo::Since),
      field("waiting_for", &blockedBEInfo::WaitingFor),
  };
}

// Members marked omit can vanish from the object; an unmarked optional list stays as null when
// absent. Optional records need no mark, as they are left out when absent in either case.
constexpr auto fieldsOf(const serverData*) {
  return std::tuple{
      field("server_name", &serverData::Name),
      field("fetched_at", &serverData::FetchedAt),
      field("next_at", &serverData::NextAt),
      field("error", &serverData::Error, WhenEmpty::omit),
      field("version", &serverData::Version),
      field("version_num", &serverData::VersionNum),
      field("started_at", &serverData::StartedAt),
      field("reloaded_at", &serverData::ReloadedAt),
      field("xid_oldest", &serverData::XIDOldest),
      field("xid_next", &serverData::XIDNext),
      field("xid_range", &serverData::XIDRange),
      field("xid_oldest_db", &serverData::XIDOldestDB),
      field("bes", &serverData::Backends),
      field("tps", &serverData::TPS),
      field("vacuum_count", &serverData::VacuumCount),
      field("delta_vacuum_count", &serverData::DeltaVacuumCount),
      field("wal_file_count", &serverData::WALFileCount),
      field("delta_wal_file_count", &serverData::DeltaWALFileCount),
      field("wal_arch_enabled", &serverData::WALArchivingEnabled),
      field("ready_wal_file_count", &serverData::ReadyWALFileCount),
      field("delta_ready_wal_file_count", &serverData::DeltaReadyWALFileCount),
      field("wsrs", &serverData::WSRS),
      field("primary", &serverData::Primary),
      field("standby", &serverData::Standby),
      field("subscribers", &serverData::Subscribers),
      field("wal_file_size", &serverData::WALFileSize),
      field("delta_wal_file_size", &serverData::DeltaWALFileSize),
      field("wal_archived_count", &serverData::WALArchivedCount),
      field("delta_wal_archived_count", &serverData::DeltaWALArchivedCount),
      field("wal_failed_count", &serverData::WALFailedCount),
      field("delta_wal_failed_count", &serverData::DeltaWALFailedCount),
      field("wal_last_archived", &serverData::WALLastArchived),
      field("wal_last_failed", &serverData::WALLastFailed),
      field("wal_archival_rate", &serverData::WALArchivalRate),
      field("bgw_disk_bytes", &serverData::BGWDiskWrite),
      field("cps_timed", &serverData::CPSTimed),
      field("cps_requested", &serverData::CPSRequested),
      field("cp_disk_time", &serverData::CPDiskTime),
      field("cp_disk_bytes", &serverData::CPDiskWrite),
      field("progress", &serverData::Progress, WhenEmpty::omit),
  };
}

// Satisfied by a type that has a fieldsOf overload declared above this point. A new record type
// needs its table up there, or the record overloads below will not accept it.
template <class T>
concept Record = requires {
  fieldsOf(static_cast<const T*>(nullptr));
};

// Declared early because writeValue for records calls writeRecord, which in turn calls writeValue
// for the members.
template <Record T>
void writeRecord(json::Writer& w, const T& record);

// Integer fields must be exactly int64_t: a plain int converts equally well to int64_t, bool and
// double, so the call would be ambiguous and not compile.
void writeValue(json::Writer& w, int64_t v) {
  w.integer(v);
}
// A const char* would convert to bool in preference to std::string, so text fields have to be
// std::string.
void writeValue(json::Writer& w, bool v) {
  w.boolean(v);
}
void writeValue(json::Writer& w, double v) {
  w.number(v);
}
void writeValue(json::Writer& w, const std::string& v) {
  w.string(v);
}
void writeValue(json::Writer& w, std::chrono::system_clock::time_point v) {
  w.instant(v);
}
template <Record T>
void writeValue(json::Writer& w, const T& v) {
  writeRecord(w, v);
}
// An empty list gives an empty array, not null. Elements go back through overload resolution, so a
// list of records becomes an array of objects.
template <class T>
void writeValue(json::Writer& w, const std::vector<T>& list) {
  w.beginArray();
  for (const auto& item : list) writeValue(w, item);
  w.endArray();
}
// A list that may be absent is null then.
template <class T>
void writeValue(json::Writer& w, const std::optional<std::vector<T>>& list) {
  // Keeps "not known" apart from "known to be empty": an absent list gives null, a present one
  // with no elements gives [].
  if (!list) {
    w.null();
    return;
  }
  writeValue(w, *list);
}
// The optional must hold a value, as it is dereferenced unchecked. For members, writeRecord
// ensures this by asking written first.
template <Record T>
void writeValue(json::Writer& w, const std::optional<T>& v) {
  writeValue(w, *v);
}

// Whether a member is written at all.
template <class M>
bool written(const M&, WhenEmpty) {
  // Fallback for types without an overload below: numbers, booleans, times and plain lists are
  // written even when zero, false or empty, whatever the mark says.
  return true;
}
// An empty string is kept as "" by default and dropped under omit.
bool written(const std::string& v, WhenEmpty whenEmpty) {
  return whenEmpty == WhenEmpty::write || !v.empty();
}
// Under omit, both an absent and an empty list are dropped; otherwise the member stays and
// writeValue chooses between null and an array.
template <class T>
bool written(const std::optional<std::vector<T>>& list, WhenEmpty whenEmpty) {
  return whenEmpty == WhenEmpty::write || (list && !list->empty());
}
// Ignores the mark on purpose of safety in writeValue, which cannot express an absent record.
template <Record T>
bool written(const std::optional<T>& v, WhenEmpty) {
  return v.has_value();
}

template <Record T>
void writeRecord(json::Writer& w, const T& record) {
  // Built at compile time, once for each record type.
  static constexpr auto fields = fieldsOf(static_cast<const T*>(nullptr));
  w.beginObject();
  // The comma fold runs left to right, which gives table order. The key is written inside the
  // chosen branch, so a skipped member leaves no key without a value; void() gives both branches
  // the same type.
  std::apply(
      [&](const auto&... f) {
        ((written(record.*f.member, f.whenEmpty) ? writeValue(w.key(f.key), record.*f.member)
                                                 : void()),
         ...);
      },
      fields);
  w.endObject();
}

}  // namespace

// Marks the six counts as not known with -1. Their deltas and TxnsOpen keep their values.
void backendInfo::setInvalid() {
  for (const auto& [count, delta] : countsAndDeltas) this->*count = -1;
}

// Testing one count is enough because setInvalid sets all six together. With 7 running before and
// 10 now the delta is 3; after an invalid prev the deltas stay as they were, since subtracting -1
// would report 11.
void backendInfo::setDeltas(const backendInfo& prev) {
  if (prev.SystemBEs == -1) return;
  for (const auto& [count, delta] : countsAndDeltas) this->*delta = this->*count - prev.*count;
}

void writeJson(json::Writer& w, const serverData& d) {
  writeRecord(w, d);
}

// Writes the list as a value by itself, with no enclosing object: null when absent, otherwise an
// array.
void writeJson(json::Writer& w, const std::optional<std::vector<idlingInTxBEInfo>>& list) {
  writeValue(w, list);
}

void writeJson(json::Writer& w, const std::optional<std::vector<blockedBEInfo>>& list) {
  writeValue(w, list);
}

// The write functions return nothing, so failures are read from the writer once at the end. On
// failure the text gathered so far is discarded and only the error is returned.
Result<std::string> toJson(const serverData& d) {
  std::string out;
  json::Writer w(out);
  writeJson(w, d);
  if (!w.ok()) return std::unexpected(w.status().error());
  return out;
}

}  // namespace skerry::model
