/*
 * Checks the JSON made from server snapshots and the arithmetic on backend counts. Two builders
 * supply the data: one snapshot as it looks after a failed connection and one of a primary with
 * nearly everything filled in. Tests encode them unchanged or alter a few fields first, then
 * compare the whole text, or parse it when only some keys matter. Whole-text comparisons also fix
 * the order of the keys, so reordering the output breaks them. The last tests cover how counts are
 * marked invalid and how changes between two cycles are computed.
 */
#include "model/server_data.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace skerry::model {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// This is 2024-03-05 07:08:09 UTC. The expected timestamps are all written out from it, so
// changing it means changing them too.
const system_clock::time_point fetchedAt =
    std::chrono::sys_days{std::chrono::year{2024} / std::chrono::March / 5} + 7h + 8min + 9s;

// A failed encoding is recorded and yields an empty string, so the caller goes on and its own
// comparison fails too. gtest evaluates the streamed message only on failure, so error() is not
// called on a result that holds a value.
std::string encode(const serverData& d) {
  auto json = toJson(d);
  EXPECT_TRUE(json.has_value()) << json.error().message;
  return json.value_or("");
}

// The backend lists are not part of the snapshot's document, so they are written directly through
// a Writer. The template serves both list types, and ok() shows whether the writer met an error.
template <class List>
std::string encodeList(const List& list) {
  std::string out;
  json::Writer w(out);
  writeJson(w, list);
  EXPECT_TRUE(w.ok());
  return out;
}

// What a cycle without connection leaves.
serverData unreachable() {
  serverData d;
  d.Name = "db1";
  d.FetchedAt = fetchedAt;
  // The expected next_at is 07:08:39, thirty seconds after fetched_at.
  d.NextAt = fetchedAt + 30s;
  d.Error = "failed to connect to `host=db1 user=mon`: dial error (connection refused)";
  return d;
}

// Error and Standby stay unset, so their keys must be missing from the output. Several tests copy
// this snapshot and change it, so a new value here can affect more than the full comparison.
serverData fullPrimary() {
  serverData d;
  d.Name = "main";
  // The 250 ms show that fractions are written without trailing zeros: 09.25Z, not 09.250Z.
  d.FetchedAt = fetchedAt + 250ms;
  d.NextAt = fetchedAt + 30s + 250ms;
  d.Version = "PostgreSQL 16.2 on x86_64-pc-linux-gnu";
  d.VersionNum = 160002;
  d.StartedAt = "2024-03-01T10:00:00Z";
  d.ReloadedAt = "1970-01-01T00:00:00Z";
  d.XIDOldest = "722";
  d.XIDNext = "1024";
  d.XIDRange = "302";
  d.XIDOldestDB = "app";
  // Counts and their changes alternate: 5 system backends (+1), 10 idling (-2), 1 idling in a
  // transaction (+1), 2 running (0), then zeros for blocked and other, and last the text for
  // TxnsOpen.
  d.Backends = {5, 1, 10, -2, 1, 1, 2, 0, 0, 0, 0, 0, "1m 15s"};
  d.TPS = 42;
  d.VacuumCount = 1;
  d.DeltaVacuumCount = 1;
  d.WALFileCount = 12;
  d.DeltaWALFileCount = -3;
  d.WALArchivingEnabled = true;
  d.ReadyWALFileCount = 2;
  d.DeltaReadyWALFileCount = 0;
  // The three rows cover the possible shapes: only the ws half, only the rs half, and both. A
  // missing half leaves out its key instead of writing null.
  d.WSRS = std::vector<wsrsInfo>{
      {wsInfo{"streaming", "10.0.0.7", "0.1s", "0.2s", "1.5s", "0/3000148", false}, std::nullopt},
      {std::nullopt, rsInfo{"old_slot", false, false, "2h 0m 5s", "lost"}},
      {wsInfo{"streaming", "10.0.0.8", "", "", "", "0/3000148", true},
       rsInfo{"sub1", true, true, "", "reserved"}},
  };
  d.Primary = primaryInfo{"0/3000148"};
  d.Subscribers = std::vector<subscriberInfo>{{"sub_a", "0/16B3748", 0, 1, -1}};
  // The sizes agree with the file counts above: 12 times 16777216 is 201326592, and -3 times
  // 16777216 is -50331648.
  d.WALFileSize = 201326592;
  d.DeltaWALFileSize = -50331648;
  d.WALArchivedCount = 120;
  d.DeltaWALArchivedCount = 3;
  d.WALFailedCount = 0;
  d.DeltaWALFailedCount = 0;
  d.WALLastArchived = "2024-03-05T07:07:51Z";
  d.WALLastFailed = "";
  d.WALArchivalRate = 0.6;
  d.BGWDiskWrite = 1638.4;
  d.CPSTimed = 0.2;
  d.CPSRequested = 0;
  d.CPDiskTime = 12345.5;
  // A negative value is written as it is, giving "cp_disk_bytes":-1.
  d.CPDiskWrite = -1;
  // 90 seconds before 07:08:09 is 07:06:39, and the added microseconds make it 07:06:39.123456Z.
  // Here all six decimals are significant, unlike in the quarter second above.
  d.Progress = std::vector<progressInfo>{{fetchedAt - 90s + 123456us, "postgres", "app", "VACUUM",
                                          "scanning heap", "public.events", "",
                                          "blocks: 10/100 (10%)\nindex vacuums: 0"}};
  // This and the two lists below must never reach the JSON. Their values are chosen to be
  // searchable: fieldsKeptForTheProcessNeverAppear looks for exactly this number and for the
  // quoted x and y.
  d.TxnCount = 987654;
  d.IdlingInTxBEs = std::vector<idlingInTxBEInfo>{{1, "x", "x", "x", "x", "x", "x"}};
  d.BlockedBEs = std::vector<blockedBEInfo>{{2, "y", "y", "y", "y", "y", "y", "y", "y", {}}};
  return d;
}

TEST(serverDataJson, cycleWithoutConnectionKeepsZeroValues) {
  // The raw strings need the delimiter j because the error text contains a parenthesis followed by
  // a quote, which would end a plain raw string. Counters appear as zero and texts as empty, the
  // two replication lists are null, and primary, standby and progress have no key at all.
  EXPECT_EQ(
      encode(unreachable()),
      R"j({"server_name":"db1","fetched_at":"2024-03-05T07:08:09Z","next_at":"2024-03-05T07:08:39Z",)j"
      R"j("error":"failed to connect to `host=db1 user=mon`: dial error (connection refused)",)j"
      R"j("version":"","version_num":0,"started_at":"","reloaded_at":"","xid_oldest":"",)j"
      R"j("xid_next":"","xid_range":"","xid_oldest_db":"",)j"
      R"j("bes":{"system_bes":0,"delta_system_bes":0,"client_bes_idling":0,)j"
      R"j("delta_client_bes_idling":0,"client_bes_idling_in_tx":0,"delta_client_bes_idling_in_tx":0,)j"
      R"j("client_bes_running":0,"delta_client_bes_running":0,"client_bes_blocked":0,)j"
      R"j("delta_client_bes_blocked":0,"client_bes_other":0,"delta_client_bes_other":0,)j"
      R"j("txns_open":""},)j"
      R"j("tps":0,"vacuum_count":0,"delta_vacuum_count":0,"wal_file_count":0,)j"
      R"j("delta_wal_file_count":0,"wal_arch_enabled":false,"ready_wal_file_count":0,)j"
      R"j("delta_ready_wal_file_count":0,"wsrs":null,"subscribers":null,"wal_file_size":0,)j"
      R"j("delta_wal_file_size":0,"wal_archived_count":0,"delta_wal_archived_count":0,)j"
      R"j("wal_failed_count":0,"delta_wal_failed_count":0,"wal_last_archived":"",)j"
      R"j("wal_last_failed":"","wal_archival_rate":0,"bgw_disk_bytes":0,"cps_timed":0,)j"
      R"j("cps_requested":0,"cp_disk_time":0,"cp_disk_bytes":0})j");
}

TEST(serverDataJson, fullPrimaryInDeclarationOrder) {
  // In a raw string the \n within the status is a backslash and an n, which is the JSON escape
  // expected for the real line break in the data.
  EXPECT_EQ(
      encode(fullPrimary()),
      R"j({"server_name":"main","fetched_at":"2024-03-05T07:08:09.25Z",)j"
      R"j("next_at":"2024-03-05T07:08:39.25Z",)j"
      R"j("version":"PostgreSQL 16.2 on x86_64-pc-linux-gnu","version_num":160002,)j"
      R"j("started_at":"2024-03-01T10:00:00Z","reloaded_at":"1970-01-01T00:00:00Z",)j"
      R"j("xid_oldest":"722","xid_next":"1024","xid_range":"302","xid_oldest_db":"app",)j"
      R"j("bes":{"system_bes":5,"delta_system_bes":1,"client_bes_idling":10,)j"
      R"j("delta_client_bes_idling":-2,"client_bes_idling_in_tx":1,"delta_client_bes_idling_in_tx":1,)j"
      R"j("client_bes_running":2,"delta_client_bes_running":0,"client_bes_blocked":0,)j"
      R"j("delta_client_bes_blocked":0,"client_bes_other":0,"delta_client_bes_other":0,)j"
      R"j("txns_open":"1m 15s"},)j"
      R"j("tps":42,"vacuum_count":1,"delta_vacuum_count":1,"wal_file_count":12,)j"
      R"j("delta_wal_file_count":-3,"wal_arch_enabled":true,"ready_wal_file_count":2,)j"
      R"j("delta_ready_wal_file_count":0,)j"
      R"j("wsrs":[)j"
      R"j({"ws":{"state":"streaming","client":"10.0.0.7","write_lag":"0.1s","flush_lag":"0.2s",)j"
      R"j("replay_lag":"1.5s","sent_lsn":"0/3000148","logical":false}},)j"
      R"j({"rs":{"name":"old_slot","logical":false,"active":false,"inactive_since":"2h 0m 5s",)j"
      R"j("wal_status":"lost"}},)j"
      R"j({"ws":{"state":"streaming","client":"10.0.0.8","write_lag":"","flush_lag":"",)j"
      R"j("replay_lag":"","sent_lsn":"0/3000148","logical":true},)j"
      R"j("rs":{"name":"sub1","logical":true,"active":true,"inactive_since":"",)j"
      R"j("wal_status":"reserved"}}],)j"
      R"j("primary":{"lsn":"0/3000148"},)j"
      R"j("subscribers":[{"name":"sub_a","received_lsn":"0/16B3748","sync_errors":0,)j"
      R"j("apply_errors":1,"conflicts":-1}],)j"
      R"j("wal_file_size":201326592,"delta_wal_file_size":-50331648,"wal_archived_count":120,)j"
      R"j("delta_wal_archived_count":3,"wal_failed_count":0,"delta_wal_failed_count":0,)j"
      R"j("wal_last_archived":"2024-03-05T07:07:51Z","wal_last_failed":"",)j"
      R"j("wal_archival_rate":0.6,"bgw_disk_bytes":1638.4,"cps_timed":0.2,"cps_requested":0,)j"
      R"j("cp_disk_time":12345.5,"cp_disk_bytes":-1,)j"
      R"j("progress":[{"started_at":"2024-03-05T07:06:39.123456Z","user":"postgres","db":"app",)j"
      R"j("command":"VACUUM","phase":"scanning heap","table":"public.events","waiting_for":"",)j"
      R"j("status":"blocks: 10/100 (10%)\nindex vacuums: 0"}]})j");
}

TEST(serverDataJson, standbyHasNoPrimaryAndNullReplicationLists) {
  // Starting from the full primary and removing parts shows that the output depends on which
  // members are set, not on any separate role field.
  serverData d = fullPrimary();
  d.Primary.reset();
  d.WSRS.reset();
  d.Subscribers.reset();
  d.Standby = standbyInfo{"0/5000000", "0/4FFFF00",     true,        "2024-03-05T07:08:01Z",
                          "streaming", "10.0.0.1:5432", "standby_1", 3};
  // Progress is set but empty, to be told apart from the case below where it is reset.
  d.Progress = std::vector<progressInfo>{};
  const std::string text = encode(d);
  // Searching for one unbroken stretch checks several things at once: both lists are null, standby
  // sits between them, and no primary key comes before it.
  EXPECT_NE(text.find(R"j("wsrs":null,"standby":{"received_lsn":"0/5000000",)j"
                      R"j("replayed_lsn":"0/4FFFF00","paused":true,)j"
                      R"j("last_txn_time":"2024-03-05T07:08:01Z","receiver_status":"streaming",)j"
                      R"j("sender":"10.0.0.1:5432","slot":"standby_1","conflicts":3},)j"
                      R"j("subscribers":null,)j"),
            std::string::npos)
      << text;
  const auto j = nlohmann::json::parse(text);
  EXPECT_FALSE(j.contains("primary"));
  EXPECT_FALSE(j.contains("progress")) << "an empty progress list is left out";
  EXPECT_FALSE(j.contains("error"));
}

TEST(serverDataJson, primaryWithoutReplicationHasEmptyArrays) {
  serverData d = fullPrimary();
  // emplace() without arguments makes the optional hold an empty vector, which is written as [].
  // After reset(), as in the standby test, the same key is null.
  d.WSRS.emplace();
  d.Subscribers.emplace();
  // A progress list that is absent is left out just like an empty one, so here, unlike for wsrs
  // and subscribers, a reader cannot tell the two apart.
  d.Progress.reset();
  const auto j = nlohmann::json::parse(encode(d));
  EXPECT_EQ(j["wsrs"], nlohmann::json::array());
  EXPECT_EQ(j["subscribers"], nlohmann::json::array());
  EXPECT_EQ(j["primary"]["lsn"], "0/3000148");
  EXPECT_FALSE(j.contains("standby"));
  EXPECT_FALSE(j.contains("progress"));
}

TEST(serverDataJson, fieldsKeptForTheProcessNeverAppear) {
  const std::string text = encode(fullPrimary());
  // The quotes around x and y belong to the search text. A bare x would also match keys such as
  // next_at and the version string's x86_64.
  for (const char* hidden : {"987654", "txn_count", "\"x\"", "\"y\""}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

TEST(serverDataJson, rateThatJsonCannotExpressIsAnError) {
  serverData d = unreachable();
  // NaN has no form in JSON. The rest of the snapshot can be encoded, so this field alone causes
  // the failure.
  d.CPDiskTime = std::numeric_limits<double>::quiet_NaN();
  // toJson is called directly because encode() would record the expected error as a test failure.
  const auto json = toJson(d);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().message, "json: unsupported value: NaN");
}

TEST(backendListsJson, absentIsNullAndEmptyIsArray) {
  using Idling = std::optional<std::vector<idlingInTxBEInfo>>;
  using Blocked = std::optional<std::vector<blockedBEInfo>>;
  EXPECT_EQ(encodeList(Idling{}), "null");
  // in_place makes the optional hold a default vector, while Idling{} above holds nothing; the
  // output keeps that difference as [] and null.
  EXPECT_EQ(encodeList(Idling{std::in_place}), "[]");
  EXPECT_EQ(encodeList(Blocked{}), "null");
  EXPECT_EQ(encodeList(Blocked{std::in_place}), "[]");
}

TEST(backendListsJson, rowsInDeclarationOrder) {
  // Rows are filled by position. Here datname comes before usename, while in the blocked rows
  // below usename comes first, so values must not be copied from one to the other without
  // swapping.
  const std::optional<std::vector<idlingInTxBEInfo>> idling = std::vector<idlingInTxBEInfo>{
      {4711, "app", "alice", "psql", "(unix)", "1m 15s", "SELECT 1"},
      {4712, "", "", "", "10.0.0.9", "0", ""},
  };
  EXPECT_EQ(encodeList(idling),
            R"j([{"pid":4711,"datname":"app","usename":"alice","appname":"psql","from":"(unix)",)j"
            R"j("since":"1m 15s","query":"SELECT 1"},)j"
            R"j({"pid":4712,"datname":"","usename":"","appname":"","from":"10.0.0.9",)j"
            R"j("since":"0","query":""}])j");

  // The last member is a list of its own: backend 200 waits for 100 and 300, and they appear in
  // waiting_for in the order given. These inner rows carry a lock mode but no lock type, relation
  // or duration.
  const std::optional<std::vector<blockedBEInfo>> blocked = std::vector<blockedBEInfo>{
      {200,
       "bob",
       "app",
       "worker",
       "UPDATE t SET x = 1",
       "relation",
       "RowExclusiveLock",
       "public.t",
       "5.2s",
       {{100, "alice", "app", "psql", "LOCK t", "AccessExclusiveLock"},
        {300, "carol", "app", "", "UPDATE t SET x = 2", "RowExclusiveLock"}}},
  };
  EXPECT_EQ(
      encodeList(blocked),
      R"j([{"pid":200,"usename":"bob","datname":"app","appname":"worker",)j"
      R"j("query":"UPDATE t SET x = 1","lock_type":"relation","lock_mode":"RowExclusiveLock",)j"
      R"j("relation":"public.t","since":"5.2s","waiting_for":[)j"
      R"j({"pid":100,"usename":"alice","datname":"app","appname":"psql","query":"LOCK t",)j"
      R"j("lock_mode":"AccessExclusiveLock"},)j"
      R"j({"pid":300,"usename":"carol","datname":"app","appname":"",)j"
      R"j("query":"UPDATE t SET x = 2","lock_mode":"RowExclusiveLock"}]}])j");
}

// Sets the six counts only. The changes and TxnsOpen keep their defaults, so a test that needs
// other starting values assigns them afterwards.
backendInfo counts(int64_t system, int64_t idling, int64_t idlingInTx, int64_t running,
                   int64_t blocked, int64_t other) {
  backendInfo b;
  b.SystemBEs = system;
  b.ClientBEsIdling = idling;
  b.ClientBEsIdlingInTx = idlingInTx;
  b.ClientBEsRunning = running;
  b.ClientBEsBlocked = blocked;
  b.ClientBEsOther = other;
  return b;
}

// The six counts and then their six changes.
std::array<int64_t, 12> countsAndDeltas(const backendInfo& b) {
  // With all twelve numbers in one array, a single comparison also catches a change to a field
  // that should have stayed the same.
  return {b.SystemBEs,
          b.ClientBEsIdling,
          b.ClientBEsIdlingInTx,
          b.ClientBEsRunning,
          b.ClientBEsBlocked,
          b.ClientBEsOther,
          b.DeltaSystemBEs,
          b.DeltaClientBEsIdling,
          b.DeltaClientBEsIdlingInTx,
          b.DeltaClientBEsRunning,
          b.DeltaClientBEsBlocked,
          b.DeltaClientBEsOther};
}

TEST(backendInfo, setInvalidMarksOnlyTheCounts) {
  backendInfo b = counts(1, 2, 3, 4, 5, 6);
  // Two changes and TxnsOpen get values other than their defaults, so that clearing them by
  // mistake would show.
  b.DeltaSystemBEs = 7;
  b.DeltaClientBEsOther = -8;
  b.TxnsOpen = "5s";
  // The six counts become -1, the mark that setDeltas looks for in a previous result.
  b.setInvalid();
  EXPECT_EQ(countsAndDeltas(b),
            (std::array<int64_t, 12>{-1, -1, -1, -1, -1, -1, 7, 0, 0, 0, 0, -8}));
  EXPECT_EQ(b.TxnsOpen, "5s");
}

TEST(backendInfo, setDeltasSubtractsThePreviousCounts) {
  backendInfo current = counts(6, 10, 0, 3, 2, 1);
  // Each change is current minus previous: 6 - 5 = 1, 10 - 12 = -2, 0 - 1 = -1, 3 - 3 = 0, 2 - 0 =
  // 2 and 1 - 4 = -3. The counts themselves stay as they were.
  current.setDeltas(counts(5, 12, 1, 3, 0, 4));
  EXPECT_EQ(countsAndDeltas(current),
            (std::array<int64_t, 12>{6, 10, 0, 3, 2, 1, 1, -2, -1, 0, 2, -3}));
}

TEST(backendInfo, setDeltasIgnoresAnInvalidPrevious) {
  // Only the system count is -1, yet that makes the whole previous result invalid: no change is
  // computed, not even for the five counts that look usable.
  backendInfo previous = counts(-1, 12, 1, 3, 0, 4);
  backendInfo current = counts(6, 10, 0, 3, 2, 1);
  // The 9 shows that changes are left alone and not reset to zero. Had the subtraction run, it
  // would have become 10 - 12 = -2.
  current.DeltaClientBEsIdling = 9;
  current.setDeltas(previous);
  EXPECT_EQ(countsAndDeltas(current),
            (std::array<int64_t, 12>{6, 10, 0, 3, 2, 1, 0, 9, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace skerry::model
