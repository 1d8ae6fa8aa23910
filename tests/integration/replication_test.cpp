/*
 * Runs the replication section against real servers in several roles: a lone primary, a primary
 * with its standby, and a publisher with its subscriber. The tests bring a server into a state
 * with SQL, wait until its statistics views show that state, and then read a snapshot and compare
 * its fields and its JSON. The waiting matters because senders, receivers and apply workers change
 * on their own time. An absent member means that the section did not read it or that it does not
 * fit the server's role, while an empty list means that there was nothing to list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collector/collector.hpp"
#include "integration/section_runner.hpp"
#include "model/server_data.hpp"
#include "support/cluster.hpp"

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// The two halves of a position in upper-case hexadecimal, without a fixed width, such as
// 0/3000148.
const std::regex lsnPattern("[0-9A-F]{1,8}/[0-9A-F]{1,8}");
// Either a bare 0 or a text that ends in seconds, with days, hours and minutes before it as
// needed: "1h 2m 3s" and "0.5s" fit, "2m" alone does not.
const std::regex durationPattern(R"(0|(\d+d )?(\d+h )?(\d+m )?\d+(\.\d)?s)");
const std::regex timePattern(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// regex_match takes the whole text, so an empty string or trailing characters fail with the three
// patterns above.
bool matches(const std::string& text, const std::regex& pattern) {
  return std::regex_match(text, pattern);
}

// The fatal assertion needs a function that returns void, and it leaves this helper, not the test
// that called it.
void run(test::Cluster& cluster, std::string_view sql) {
  auto rows = cluster.exec(sql);
  ASSERT_TRUE(rows) << sql << ": " << rows.error().message;
}

// A fresh snapshot of the server with the replication section run on it.
model::serverData replication(test::SectionRunner& runner, Status* status = nullptr) {
  model::serverData d = runner.snapshot();
  Status st = runner.run(&collector::fillReplicationInfo, d);
  if (status != nullptr) {
    *status = st;
  } else {
    // Not a fatal assertion, as those cannot be used in a function that returns a value; the
    // snapshot is handed back even after a failure.
    EXPECT_TRUE(st) << st.error().message;
  }
  return d;
}

// The snapshot's JSON members that the replication section writes, in their
// order, and nothing else.
json replicationJson(const model::serverData& d) {
  auto text = model::toJson(d);
  EXPECT_TRUE(text) << text.error().message;
  // When there is no text, an empty object is parsed instead, so the test goes on and fails in the
  // comparison rather than by an exception.
  const json all = json::parse(text.value_or("{}"));
  json out = json::object();
  for (const auto& [key, value] : all.items()) {
    // Members are copied in the order in which the snapshot writes them. As ordered_json also
    // compares the order, a member in the wrong place makes the caller's comparison fail.
    if (key == "wsrs" || key == "primary" || key == "standby" || key == "subscribers") {
      out[key] = value;
    }
  }
  return out;
}

// Takes the names of all top-level members in the order written, so that a test can also look at
// the neighbours of the section's own members.
std::vector<std::string> memberNames(const model::serverData& d) {
  auto text = model::toJson(d);
  std::vector<std::string> names;
  const json all = json::parse(text.value_or("{}"));
  for (const auto& [key, value] : all.items()) names.push_back(key);
  return names;
}

// The expected entry of a slot that no sender uses: it has "rs" and no "ws" member at all, not a
// null one.
json slotJson(const std::string& name, bool logical, bool active, const std::string& inactiveSince,
              const std::string& walStatus) {
  return {{"rs",
           {{"name", name},
            {"logical", logical},
            {"active", active},
            {"inactive_since", inactiveSince},
            {"wal_status", walStatus}}}};
}

// For a slot without a sender. The time since it became inactive differs from read to read, so
// from 17 on its form alone is checked; before that the text must be empty.
void expectSlotOnly(const model::wsrsInfo& e, const std::string& name, bool logical,
                    const std::string& walStatus, int major) {
  SCOPED_TRACE(name);
  EXPECT_FALSE(e.WS);
  ASSERT_TRUE(e.RS);
  EXPECT_EQ(e.RS->Name, name);
  EXPECT_EQ(e.RS->Logical, logical);
  EXPECT_FALSE(e.RS->Active);
  EXPECT_EQ(e.RS->WALStatus, walStatus);
  if (major >= 17) {
    EXPECT_TRUE(matches(e.RS->InactiveSince, durationPattern)) << e.RS->InactiveSince;
  } else {
    EXPECT_EQ(e.RS->InactiveSince, "");
  }
}

// An empty lag fails here too: a sender without a measured lag still has to show a duration.
void expectLags(const model::wsInfo& ws) {
  for (const auto& lag : {ws.WriteLag, ws.FlushLag, ws.ReplayLag}) {
    EXPECT_TRUE(matches(lag, durationPattern)) << lag;
  }
}

class Replication : public testing::TestWithParam<int> {};

// Takes one server through three states: no slots, four unused slots, and slots that have lost
// their WAL.
TEST_P(Replication, primaryListsSlotsWithoutSenders) {
  const int major = GetParam();
  auto primary = test::Cluster::start(major);
  ASSERT_TRUE(primary) << primary.error().message;
  test::SectionRunner runner(primary->connStr());

  auto d = replication(runner);
  ASSERT_TRUE(d.Primary);
  EXPECT_TRUE(matches(d.Primary->LSN, lsnPattern)) << d.Primary->LSN;
  EXPECT_FALSE(d.Standby);
  ASSERT_TRUE(d.WSRS && d.Subscribers);
  EXPECT_TRUE(d.WSRS->empty());
  EXPECT_TRUE(d.Subscribers->empty());
  // A primary writes empty arrays for what it has none of and leaves out "standby" altogether.
  EXPECT_EQ(replicationJson(d), (json{{"wsrs", json::array()},
                                      {"primary", {{"lsn", d.Primary->LSN}}},
                                      {"subscribers", json::array()}}));

  // The second argument reserves WAL at once, which gives the status "reserved"; the slot made
  // without it has no status yet. idle_d is created before idle_c so that the order of creation
  // cannot pass for the order by name.
  run(*primary, "SELECT pg_create_physical_replication_slot('idle_d', true)");
  run(*primary, "SELECT pg_create_physical_replication_slot('idle_c', true)");
  run(*primary, "SELECT pg_create_physical_replication_slot('unreserved')");
  run(*primary, "SELECT pg_create_logical_replication_slot('idle_logical', 'pgoutput')");
  d = replication(runner);
  ASSERT_TRUE(d.WSRS);
  ASSERT_EQ(d.WSRS->size(), 4u);
  // Physical slots come before logical ones, and by name within each kind. By name alone,
  // idle_logical would stand before unreserved.
  expectSlotOnly((*d.WSRS)[0], "idle_c", false, "reserved", major);
  expectSlotOnly((*d.WSRS)[1], "idle_d", false, "reserved", major);
  expectSlotOnly((*d.WSRS)[2], "unreserved", false, "", major);
  expectSlotOnly((*d.WSRS)[3], "idle_logical", true, "reserved", major);
  // The duration is taken from the result because it cannot be known beforehand. The check for
  // null is needed as a failed assertion in expectSlotOnly does not end this test.
  const auto& first = (*d.WSRS)[0].RS;
  EXPECT_EQ(replicationJson(d)["wsrs"][0],
            slotJson("idle_c", false, false, first ? first->InactiveSince : "", "reserved"));

  // Slots whose WAL a checkpoint removes are invalidated; from 17 the server
  // also tells why.
  run(*primary, "ALTER SYSTEM SET wal_keep_size = 0");
  // The slots may now hold back 1MB at most, less than the segments switched below take up, so
  // they fall behind the limit.
  run(*primary, "ALTER SYSTEM SET max_slot_wal_keep_size = '1MB'");
  run(*primary, "SELECT pg_reload_conf()");
  run(*primary, "CREATE TABLE filler (x int)");
  // The insert gives each segment some WAL, since pg_switch_wal does nothing when none was written
  // after the last switch.
  for (int i = 0; i < 3; ++i)
    run(*primary, "INSERT INTO filler VALUES (1); SELECT pg_switch_wal()");
  run(*primary, "CHECKPOINT");
  ASSERT_TRUE(
      primary->waitUntil("SELECT bool_and(wal_status = 'lost') FROM pg_replication_slots WHERE "
                         "slot_name LIKE 'idle%'"));
  d = replication(runner);
  ASSERT_TRUE(d.WSRS);
  ASSERT_EQ(d.WSRS->size(), 4u);
  const std::string lost = major >= 17 ? "lost/wal_removed" : "lost";
  expectSlotOnly((*d.WSRS)[0], "idle_c", false, lost, major);
  // This slot has reserved no WAL, so there is none to lose and its status stays empty.
  expectSlotOnly((*d.WSRS)[2], "unreserved", false, "", major);
  expectSlotOnly((*d.WSRS)[3], "idle_logical", true, lost, major);
}

// The section reads in steps: the role and position first, then senders and slots, then
// subscriptions. Each case breaks a later step and checks that what came before is kept and that
// what comes after stays absent.
TEST_P(Replication, failedQueriesKeepWhatWasReadBefore) {
  const int major = GetParam();
  auto primary = test::Cluster::start(major);
  ASSERT_TRUE(primary) << primary.error().message;

  {
    test::SectionRunner runner(primary->connStr());
    // Ends the collector's own connection on the server, so that the first query of the section
    // fails.
    run(*primary,
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
        " WHERE application_name = 'sabrel_skerry'");
    // Built by hand instead of by snapshot(), so that the section is the first to meet the closed
    // connection. The version is set in the server's numeric form: major 15 gives 150000.
    model::serverData d;
    d.VersionNum = major * 10000;
    const auto st = runner.run(&collector::fillReplicationInfo, d);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("failed to query pg_is_in_recovery(): "))
        << st.error().message;
    EXPECT_FALSE(d.Primary || d.Standby || d.WSRS || d.Subscribers);
  }

  // A session that holds a view locked makes the section's query on it run
  // into the query time-out. The lock is taken once the collector is
  // connected, as a locked pg_replication_slots also holds up new sessions.
  const auto lockedSection = [&](std::string_view view, Status& st) {
    test::SectionRunner runner(primary->connStr(), 300ms);
    model::serverData d = runner.snapshot();
    auto locker = primary->connect();
    EXPECT_TRUE(locker) << locker.error().message;
    // LOCK needs a transaction block, and this one is left open so that the lock is still held
    // while the section runs.
    auto locked = locker->exec(fmt::format("BEGIN; LOCK {} IN ACCESS EXCLUSIVE MODE", view));
    EXPECT_TRUE(locked) << locked.error().message;
    st = runner.run(&collector::fillReplicationInfo, d);
    return d;
  };

  // The slot makes the section read the senders and slots.
  run(*primary, "SELECT pg_create_physical_replication_slot('spare')");
  Status st;
  auto d = lockedSection("pg_replication_slots", st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "failed to query pg_replication_slots/pg_stat_replication/pg_stat_activity: "
            "query timed out after 300ms");
  // The position was read before the locked view, so it is kept; the subscriptions come after the
  // failed query and are not reached.
  ASSERT_TRUE(d.Primary);
  EXPECT_TRUE(matches(d.Primary->LSN, lsnPattern)) << d.Primary->LSN;
  EXPECT_FALSE(d.WSRS || d.Subscribers || d.Standby);

  // Below 15 the subscription views are not read at all; from 15 on only
  // while there is a subscription, which needs no publisher when it does
  // not connect.
  run(*primary,
      "CREATE SUBSCRIPTION idle_sub CONNECTION 'dbname=none' PUBLICATION none"
      " WITH (connect = false)");
  // The spare slot is read before the subscription views, so WSRS has its one entry whether or not
  // the step after it fails.
  d = lockedSection("pg_stat_subscription", st);
  ASSERT_TRUE(d.Primary && d.WSRS);
  EXPECT_EQ(d.WSRS->size(), 1u);
  if (major < 15) {
    EXPECT_TRUE(st) << st.error().message;
    ASSERT_TRUE(d.Subscribers);
    EXPECT_TRUE(d.Subscribers->empty());
  } else {
    // From 15 on the failure leaves the list absent, unlike the empty list of a server whose
    // subscriptions are not read.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message,
              "failed to query pg_stat_subscription_stats/pg_stat_subscription: "
              "query timed out after 300ms");
    EXPECT_FALSE(d.Subscribers);
  }
}

// A WAL position "X/Y" in bytes, as the number beside its text gives it.
std::optional<int64_t> lsnBytes(const std::string& lsn) {
  // Without a slash, as in the empty text of an unknown position, there is no number to give.
  const size_t slash = lsn.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // The part before the slash is the upper 32 bits: "1/A0" gives 4294967296 + 160 = 4294967456.
  return static_cast<int64_t>(std::stoull(lsn.substr(0, slash), nullptr, 16) << 32 |
                              std::stoull(lsn.substr(slash + 1), nullptr, 16));
}

// Follows one standby through its life: streaming, after its first replayed transaction, with its
// primary stopped, and with no primary configured. The same runner on the standby is used
// throughout.
TEST_P(Replication, standbyShowsItsReceiverAndPrimaryItsSender) {
  const int major = GetParam();
  auto primary = test::Cluster::start(major);
  ASSERT_TRUE(primary) << primary.error().message;
  run(*primary, "SELECT pg_create_physical_replication_slot('standby_slot')");
  auto standby = primary->startStandby({"primary_slot_name=standby_slot"});
  ASSERT_TRUE(standby) << standby.error().message;
  test::SectionRunner onStandby(standby->connStr());

  auto s = replication(onStandby);
  ASSERT_TRUE(s.Standby);
  EXPECT_FALSE(s.Primary || s.WSRS || s.Subscribers);
  const model::standbyInfo& info = *s.Standby;
  EXPECT_EQ(info.ReceiverStatus, "streaming");
  // The standby reaches its primary over the socket directory.
  EXPECT_EQ(info.Sender, fmt::format("(unix):{}", primary->port()));
  EXPECT_EQ(info.Slot, "standby_slot");
  EXPECT_FALSE(info.Paused);
  // A copy of a cleanly stopped primary has replayed no transaction yet.
  EXPECT_EQ(info.LastTxn, "");
  EXPECT_TRUE(matches(info.ReceivedLSN, lsnPattern)) << info.ReceivedLSN;
  EXPECT_TRUE(matches(info.ReplayedLSN, lsnPattern)) << info.ReplayedLSN;
  EXPECT_EQ(info.Conflicts, 0);
  // The number belongs to the replayed position on a standby, and to the primary's own LSN on a
  // primary, as checked further down.
  EXPECT_EQ(s.CurrentWALBytes, lsnBytes(info.ReplayedLSN));
  // On a standby the two lists are null, not empty, and "primary" is left out.
  EXPECT_EQ(replicationJson(s), (json{{"wsrs", nullptr},
                                      {"standby",
                                       {{"received_lsn", info.ReceivedLSN},
                                        {"replayed_lsn", info.ReplayedLSN},
                                        {"paused", false},
                                        {"last_txn_time", ""},
                                        {"receiver_status", "streaming"},
                                        {"sender", info.Sender},
                                        {"slot", "standby_slot"},
                                        {"conflicts", 0}}},
                                      {"subscribers", nullptr}}));
  const auto names = memberNames(s);
  const auto wsrsAt = std::find(names.begin(), names.end(), "wsrs");
  // The range compared next runs from one name before "wsrs" to three after it, so those
  // neighbours must exist before the iterators are moved.
  ASSERT_TRUE(wsrsAt != names.end() && wsrsAt != names.begin() && names.end() - wsrsAt >= 4);
  EXPECT_EQ(std::vector<std::string>(wsrsAt - 1, wsrsAt + 4),
            (std::vector<std::string>{"delta_ready_wal_file_count", "wsrs", "standby",
                                      "subscribers", "wal_file_size"}));

  {
    test::SectionRunner onPrimary(primary->connStr());
    auto p = replication(onPrimary);
    ASSERT_TRUE(p.Primary && p.WSRS && p.Subscribers);
    EXPECT_FALSE(p.Standby);
    EXPECT_EQ(p.CurrentWALBytes, lsnBytes(p.Primary->LSN));
    ASSERT_EQ(p.WSRS->size(), 1u);
    const auto& e = p.WSRS->front();
    // The standby streams through its slot, so sender and slot are joined into one entry instead
    // of being listed as two.
    ASSERT_TRUE(e.WS && e.RS);
    EXPECT_EQ(e.WS->State, "streaming");
    EXPECT_EQ(e.WS->Client, "(unix)");
    EXPECT_TRUE(matches(e.WS->SentLSN, lsnPattern)) << e.WS->SentLSN;
    EXPECT_FALSE(e.WS->Logical);
    expectLags(*e.WS);
    EXPECT_EQ(e.RS->Name, "standby_slot");
    EXPECT_FALSE(e.RS->Logical);
    EXPECT_TRUE(e.RS->Active);
    EXPECT_EQ(e.RS->InactiveSince, "");
    EXPECT_EQ(e.RS->WALStatus, "reserved");
    EXPECT_TRUE(p.Subscribers->empty());
  }

  // Any committed transaction will do: its commit record carries the time that the standby reports
  // once it has replayed it.
  run(*primary, "CREATE TABLE replayed AS SELECT 1 AS x");
  ASSERT_TRUE(standby->waitUntil("SELECT pg_last_xact_replay_timestamp() IS NOT NULL"));
  s = replication(onStandby);
  ASSERT_TRUE(s.Standby);
  EXPECT_TRUE(matches(s.Standby->LastTxn, timePattern)) << s.Standby->LastTxn;

  // Without its primary the standby still reports, and its receiver no longer
  // streams.
  ASSERT_TRUE(primary->stop());
  ASSERT_TRUE(standby->waitUntil(
      "SELECT NOT EXISTS (SELECT FROM pg_stat_wal_receiver WHERE status = 'streaming')"));
  s = replication(onStandby);
  ASSERT_TRUE(s.Standby);
  // The receiver may be gone or just trying again at this moment, so the test rules out
  // "streaming" and expects no particular status.
  EXPECT_NE(s.Standby->ReceiverStatus, "streaming");
  EXPECT_TRUE(matches(s.Standby->ReplayedLSN, lsnPattern)) << s.Standby->ReplayedLSN;

  // With nothing to connect to, no WAL receiver runs at all.
  run(*standby, "ALTER SYSTEM SET primary_conninfo = ''");
  run(*standby, "SELECT pg_reload_conf()");
  // Waits for the receiver to be gone, as one started before the reload could still fill the
  // fields that must be empty below.
  ASSERT_TRUE(standby->waitUntil("SELECT NOT EXISTS (SELECT FROM pg_stat_wal_receiver)"));
  s = replication(onStandby);
  ASSERT_TRUE(s.Standby);
  // The receiver's fields are empty now, while the time of the last transaction stays, as it comes
  // from replay and not from the receiver.
  EXPECT_EQ(s.Standby->ReceiverStatus, "");
  EXPECT_EQ(s.Standby->Sender, "");
  EXPECT_EQ(s.Standby->Slot, "");
  EXPECT_EQ(s.Standby->Conflicts, 0);
  EXPECT_TRUE(matches(s.Standby->LastTxn, timePattern)) << s.Standby->LastTxn;
}

TEST_P(Replication, publisherShowsItsLogicalSenderAndSubscriberItsSubscription) {
  const int major = GetParam();
  auto publisher = test::Cluster::start(major);
  ASSERT_TRUE(publisher) << publisher.error().message;
  auto subscriber = test::Cluster::start(major);
  ASSERT_TRUE(subscriber) << subscriber.error().message;

  run(*publisher,
      "CREATE TABLE items (id int PRIMARY KEY); CREATE PUBLICATION pub FOR TABLE items");
  // A physical slot beside the logical one of the subscription, which shows that an unused slot is
  // listed first, before the entry with a sender.
  run(*publisher, "SELECT pg_create_physical_replication_slot('spare', true)");
  // Logical replication does not carry table definitions over, so the table has to exist on both
  // sides.
  run(*subscriber, "CREATE TABLE items (id int PRIMARY KEY)");
  // Stopping at the first apply error keeps the error counts still.
  const std::string options = major >= 15 ? " WITH (disable_on_error = true)" : "";
  run(*subscriber, fmt::format("CREATE SUBSCRIPTION sub CONNECTION '{}' PUBLICATION pub{}",
                               publisher->tcpConnStr(), options));
  // State 'r' means that a table's initial copy is done and that its changes now come through the
  // main apply worker.
  ASSERT_TRUE(subscriber->waitUntil("SELECT bool_and(srsubstate = 'r') FROM pg_subscription_rel"));
  // The table copy's own sender and slot are gone once it is done.
  ASSERT_TRUE(publisher->waitUntil(
      "SELECT (SELECT count(*) FROM pg_replication_slots) = 2"
      " AND (SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming') = 1"
      " AND (SELECT count(*) FROM pg_stat_replication) = 1"));

  {
    test::SectionRunner onPublisher(publisher->connStr());
    auto p = replication(onPublisher);
    ASSERT_TRUE(p.Primary && p.WSRS && p.Subscribers);
    ASSERT_EQ(p.WSRS->size(), 2u);
    expectSlotOnly((*p.WSRS)[0], "spare", false, "reserved", major);
    // CREATE SUBSCRIPTION names the slot on the publisher after the subscription, hence "sub" in
    // the expected JSON.
    const auto& e = (*p.WSRS)[1];
    ASSERT_TRUE(e.WS && e.RS);
    EXPECT_EQ(e.WS->State, "streaming");
    EXPECT_EQ(e.WS->Client, "127.0.0.1");
    EXPECT_TRUE(e.WS->Logical);
    EXPECT_TRUE(matches(e.WS->SentLSN, lsnPattern)) << e.WS->SentLSN;
    expectLags(*e.WS);
    EXPECT_TRUE(p.Subscribers->empty());
    const auto& spare = (*p.WSRS)[0].RS;
    EXPECT_EQ(
        replicationJson(p),
        (json{{"wsrs",
               {slotJson("spare", false, false, spare ? spare->InactiveSince : "", "reserved"),
                {{"ws",
                  {{"state", "streaming"},
                   {"client", "127.0.0.1"},
                   {"write_lag", e.WS->WriteLag},
                   {"flush_lag", e.WS->FlushLag},
                   {"replay_lag", e.WS->ReplayLag},
                   {"sent_lsn", e.WS->SentLSN},
                   {"logical", true}}},
                 {"rs",
                  {{"name", "sub"},
                   {"logical", true},
                   {"active", true},
                   {"inactive_since", ""},
                   {"wal_status", "reserved"}}}}}},
              {"primary", {{"lsn", p.Primary->LSN}}},
              {"subscribers", json::array()}}));
  }

  // Once this row has arrived, the worker must have received a position, so ReceivedLSN cannot be
  // empty.
  run(*publisher, "INSERT INTO items VALUES (1)");
  ASSERT_TRUE(subscriber->waitUntil("SELECT EXISTS (SELECT FROM items WHERE id = 1)"));
  test::SectionRunner onSubscriber(subscriber->connStr());
  auto d = replication(onSubscriber);
  ASSERT_TRUE(d.Primary && d.WSRS && d.Subscribers);
  EXPECT_TRUE(d.WSRS->empty());
  if (major < 15) {
    EXPECT_TRUE(d.Subscribers->empty());
    return;
  }
  // The server counts conflicts from 18 on; before that -1 stands for "no count", to be told from
  // a true 0.
  const int64_t noConflictCount = major >= 18 ? 0 : -1;
  ASSERT_EQ(d.Subscribers->size(), 1u);
  const auto& sub = d.Subscribers->front();
  EXPECT_TRUE(matches(sub.ReceivedLSN, lsnPattern)) << sub.ReceivedLSN;
  EXPECT_EQ(replicationJson(d)["subscribers"], (json{{{"name", "sub"},
                                                      {"received_lsn", sub.ReceivedLSN},
                                                      {"sync_errors", 0},
                                                      {"apply_errors", 0},
                                                      {"conflicts", noConflictCount}}}));

  // A row that already exists on the subscriber stops the apply worker.
  run(*subscriber, "INSERT INTO items VALUES (2)");
  // The subscriber must have its own row first. In the other order the replicated row would arrive
  // normally and the local insert would fail instead.
  run(*publisher, "INSERT INTO items VALUES (2)");
  ASSERT_TRUE(subscriber->waitUntil(
      "SELECT apply_error_count = 1 FROM pg_stat_subscription_stats WHERE subname = 'sub'"));
  // The error is counted before the worker has fully gone, so its end needs a wait of its own.
  ASSERT_TRUE(subscriber->waitUntil(
      "SELECT NOT EXISTS (SELECT FROM pg_stat_subscription WHERE pid IS NOT NULL)"));
  d = replication(onSubscriber);
  ASSERT_TRUE(d.Subscribers);
  // Listed although its worker is not running, shown by the empty position.
  ASSERT_EQ(d.Subscribers->size(), 1u);
  const auto& failed = d.Subscribers->front();
  EXPECT_EQ(failed.Name, "sub");
  EXPECT_EQ(failed.ReceivedLSN, "");
  EXPECT_EQ(failed.SyncErrors, 0);
  EXPECT_EQ(failed.ApplyErrors, 1);
  // The duplicate key counts as a conflict as well as an apply error where the server keeps that
  // count.
  EXPECT_EQ(failed.Conflicts, major >= 18 ? 1 : -1);
}

// A worker that fails on every start: its subscription stays listed, not
// running between attempts, while its error count rises.
TEST_P(Replication, aSubscriptionWhoseWorkerKeepsFailingStaysListed) {
  const int major = GetParam();
  if (major < 15) GTEST_SKIP() << "no subscription statistics before 15";
  auto publisher = test::Cluster::start(major);
  ASSERT_TRUE(publisher) << publisher.error().message;
  // The interval also sets how soon a failed apply worker is started again, so several failures
  // fit into the time the loop below has.
  auto subscriber = test::Cluster::start(major, {"wal_retrieve_retry_interval=200ms"});
  ASSERT_TRUE(subscriber) << subscriber.error().message;
  run(*publisher,
      "CREATE TABLE items (id int PRIMARY KEY); CREATE PUBLICATION pub FOR TABLE items");
  run(*subscriber, "CREATE TABLE items (id int PRIMARY KEY)");
  // Created without disable_on_error, so the worker is started again after the failure and meets
  // the same row each time.
  run(*subscriber, fmt::format("CREATE SUBSCRIPTION crashing CONNECTION '{}' PUBLICATION pub",
                               publisher->tcpConnStr()));
  ASSERT_TRUE(subscriber->waitUntil("SELECT bool_and(srsubstate = 'r') FROM pg_subscription_rel"));
  run(*subscriber, "INSERT INTO items VALUES (1)");
  run(*publisher, "INSERT INTO items VALUES (1)");
  ASSERT_TRUE(subscriber->waitUntil(
      "SELECT apply_error_count >= 1 FROM pg_stat_subscription_stats WHERE subname = 'crashing'"));

  test::SectionRunner onSubscriber(subscriber->connStr());
  int64_t first = -1;
  int64_t last = -1;
  bool seenNotRunning = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Goes on until the count has risen by at least two and a cycle without a worker was seen. With
  // a first count of 3 it runs on at 4 and may stop at 5. Both counts start at -1, which lets the
  // first pass in.
  while (std::chrono::steady_clock::now() < until && (last <= first + 1 || !seenNotRunning)) {
    // Whole cycles on one runner, because dating a rise needs the count of the cycle before.
    const auto d = onSubscriber.collect();
    ASSERT_TRUE(d && d->Subscribers);
    ASSERT_EQ(d->Subscribers->size(), 1u) << "listed in every cycle";
    const auto& sub = d->Subscribers->front();
    EXPECT_EQ(sub.Name, "crashing");
    if (first < 0) first = sub.ApplyErrors;
    EXPECT_GE(sub.ApplyErrors, last);
    // The first cycle has no earlier count to compare with, so a rise is judged from the second
    // one on.
    if (last >= 0 && sub.ApplyErrors > last) {
      EXPECT_EQ(sub.ErrorsRoseAt, d->FetchedAt) << "a rise is dated by its cycle";
    }
    last = sub.ApplyErrors;
    // No worker, no position: what the pages show as not running.
    seenNotRunning = seenNotRunning || sub.ReceivedLSN.empty();
    // Shorter than the 200ms between two starts of the worker, so that a cycle can fall into the
    // gap.
    std::this_thread::sleep_for(100ms);
  }
  // Checked again, as the loop may also have ended by its 20s limit.
  EXPECT_GT(last, first + 1) << "the error count rises";
  EXPECT_TRUE(seenNotRunning);
}

INSTANTIATE_TEST_SUITE_P(Majors, Replication, testing::ValuesIn(test::testMajors()),
                         [](const auto& major) { return "pg" + std::to_string(major.param); });

}  // namespace
}  // namespace skerry::collector
