/*
 * Runs the collector against real PostgreSQL servers and checks what it leaves in
 * model::serverData: field values, changes between two snapshots, failure markers and the JSON
 * made from them. A test starts a cluster, opens a SectionRunner on it and then runs either a full
 * cycle with fillDataAndDeltas or single sections with run. Statements sent through the cluster or
 * a second session set up the state that the collector should see, and waitUntil holds the test
 * until the server reports it. The CycleOnEveryMajor tests repeat for each tested major version,
 * while the others use the newest. The time-out tests check what becomes of a connection after a
 * slow statement, one of them through a local relay that stops forwarding.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "collector/collector.hpp"
#include "integration/section_runner.hpp"
#include "model/server_data.hpp"
#include "support/cluster.hpp"

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;
using test::SectionRunner;

// regex_match must cover the whole text, so the patterns need no anchors: "12 s" does not match
// \d+, although a search would find 12 in it.
bool matches(const std::string& text, const char* pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// The parameter is the major version to start. The fixture holds no state, so each test starts its
// own cluster and nothing carries over between versions.
class CycleOnEveryMajor : public ::testing::TestWithParam<int> {};

TEST_P(CycleOnEveryMajor, fillsStatusAndWALSectionsAndTheirChanges) {
  auto cluster = test::mustStart(GetParam());
  SectionRunner runner(cluster.connStr());

  // Before 15 the counters reach pg_stat_database a moment after the fact.
  const std::string txns = "SELECT SUM(xact_commit + xact_rollback) FROM pg_stat_database";
  ASSERT_TRUE(cluster.waitUntil("SELECT (" + txns + ") > 0"));
  model::serverData first;
  first.FetchedAt = std::chrono::system_clock::now();
  runner.fillDataAndDeltas(first, nullptr);

  // The version number holds the major in its leading digits: 160002 / 10000 is 16.
  EXPECT_EQ(first.VersionNum / 10000, GetParam());
  EXPECT_TRUE(first.Version.starts_with(std::to_string(GetParam()) + ".")) << first.Version;
  EXPECT_TRUE(matches(first.StartedAt, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << first.StartedAt;
  EXPECT_TRUE(matches(first.ReloadedAt, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  EXPECT_TRUE(matches(first.XIDNext, R"(\d+)")) << first.XIDNext;
  EXPECT_TRUE(matches(first.XIDOldest, R"(\d+)"));
  // Both ids arrive as decimal strings, so they are parsed to 64 bits before subtracting: next
  // "750" and oldest "722" must give the range "28".
  EXPECT_EQ(first.XIDRange,
            std::to_string(std::stoll(first.XIDNext) - std::stoll(first.XIDOldest)));
  EXPECT_EQ(first.XIDOldestDB, "template1");

  EXPECT_GT(first.Backends.SystemBEs, 0);
  EXPECT_GE(first.Backends.ClientBEsRunning, 1);  // the collector's own query
  EXPECT_GT(first.TxnCount, 0);
  EXPECT_EQ(first.VacuumCount, 0);
  EXPECT_GE(first.WALFileCount, 1);
  // This holds for the default segment size of 16 MiB: three files must add up to 50331648 bytes.
  // A cluster initialised with another segment size would fail here.
  EXPECT_EQ(first.WALFileSize, first.WALFileCount * 16 * 1024 * 1024);
  EXPECT_EQ(first.ReadyWALFileCount, 0);
  EXPECT_FALSE(first.WALArchivingEnabled);
  EXPECT_EQ(first.WALArchivedCount, 0);
  EXPECT_EQ(first.WALFailedCount, 0);
  EXPECT_EQ(first.WALLastArchived, "");
  EXPECT_EQ(first.WALLastFailed, "");
  // Without a previous snapshot nothing is compared.
  EXPECT_EQ(first.TPS, 0);
  EXPECT_EQ(first.Backends.DeltaSystemBEs, 0);
  EXPECT_EQ(first.DeltaWALFileCount, 0);

  // Some transactions and an idle session between two cycles.
  ASSERT_TRUE(cluster.exec("SELECT 1; SELECT 2; SELECT 3; SELECT pg_switch_wal()"));
  // Waiting for more than TxnCount + 1 means at least two further transactions. The rate below is
  // an integer division by two seconds, so a single one would give 1 / 2 = 0 and fail the check
  // that TPS is positive.
  ASSERT_TRUE(cluster.waitUntil("SELECT (" + txns + ") > " + std::to_string(first.TxnCount + 1)));
  // The session stays open until the test ends, so it is still there to be counted when the second
  // snapshot is taken.
  auto idle = cluster.connect();
  ASSERT_TRUE(idle);
  // A session that has just connected shows as idle only once its backend
  // has reported the state.
  ASSERT_TRUE(cluster.waitUntil("SELECT count(*) > " +
                                std::to_string(first.Backends.ClientBEsIdling) +
                                " FROM pg_stat_activity WHERE state = 'idle'"
                                " AND backend_type = 'client backend'"));
  model::serverData second;
  // The time is set by hand, not read from the clock, so the interval is exactly two seconds
  // however long the waits took. With 9 more transactions TPS must be 9 / 2 = 4.
  second.FetchedAt = first.FetchedAt + 2s;
  runner.fillDataAndDeltas(second, &first);
  EXPECT_EQ(second.TPS, (second.TxnCount - first.TxnCount) / 2);
  EXPECT_GT(second.TPS, 0);
  EXPECT_EQ(second.Backends.DeltaClientBEsIdling,
            second.Backends.ClientBEsIdling - first.Backends.ClientBEsIdling);
  // The wait above saw more idle client sessions than the first snapshot had counted, so the
  // change is at least one.
  EXPECT_GE(second.Backends.DeltaClientBEsIdling, 1);
  EXPECT_EQ(second.DeltaWALFileSize, second.WALFileSize - first.WALFileSize);
}

// The suffix names each run by its version, such as pg16. The instantiation covers the whole
// suite, so the TEST_P cases defined further down run for the same versions too.
INSTANTIATE_TEST_SUITE_P(majors, CycleOnEveryMajor, ::testing::ValuesIn(test::testMajors()),
                         [](const auto& param) { return "pg" + std::to_string(param.param); });

// Takes the last entry, so the list must not be empty and must be in ascending order.
int newestMajor() {
  return test::testMajors().back();
}

TEST(Cycle, timeStampsReadTheSameWhateverTheServersDateStyle) {
  // Day first and a zone off the whole hour: a read that trusted the
  // server's date style or dropped the minutes of the offset would show it.
  auto cluster = test::mustStart(newestMajor(), {"datestyle=SQL, DMY", "timezone=Asia/Kolkata"});
  SectionRunner runner(cluster.connStr());
  pg::Timestamp at;
  std::string shown;
  auto r = runner.await(runner.get().query(
      "SELECT t, t::text FROM (SELECT '2024-03-05 07:08:09.123456+00'::timestamptz AS t) x"));
  ASSERT_TRUE(r.scan(at, shown)) << shown;
  // 07:08:09 UTC plus 5 h 30 min is 12:38:09. The text has year, month and day in ISO order
  // although the cluster was started with SQL, DMY, which would have put the day first.
  EXPECT_EQ(shown, "2024-03-05 12:38:09.123456+05:30");
  using namespace std::chrono;
  EXPECT_EQ(at, sys_days(2024y / March / 5) + 7h + 8min + 9s + 123456us);
}

TEST(Cycle, countsIdleInTransactionAndOpenTransactionAge) {
  auto cluster = test::mustStart(newestMajor());
  auto session = cluster.connect();
  ASSERT_TRUE(session);
  // There is no COMMIT, so the session is left idle inside its transaction. The sleep makes that
  // transaction more than a second old before the collector looks.
  ASSERT_TRUE(session->exec("BEGIN; SELECT txid_current(); SELECT pg_sleep(1.2)"));
  SectionRunner runner(cluster.connStr());
  model::serverData d = runner.snapshot();
  ASSERT_TRUE(runner.run(&collector::fillBackendInfo, d));
  EXPECT_EQ(d.Backends.ClientBEsIdlingInTx, 1);
  // The age must be in seconds with at most one decimal: "1.2s" and "2s" match, "1.25s" and "1m2s"
  // do not.
  EXPECT_TRUE(matches(d.Backends.TxnsOpen, R"(\d+(\.\d)?s)")) << d.Backends.TxnsOpen;

  // The aborted form counts the same.
  ASSERT_FALSE(session->exec("SELECT 1/0"));
  model::serverData e = runner.snapshot();
  ASSERT_TRUE(runner.run(&collector::fillBackendInfo, e));
  EXPECT_EQ(e.Backends.ClientBEsIdlingInTx, 1);
}

TEST(Cycle, archivingFieldsFollowTheArchiver) {
  // The command /bin/true succeeds without copying anything, so each finished segment counts as
  // archived. With archive_timeout at 0 no switch is forced by time, hence the explicit
  // pg_switch_wal below.
  auto cluster = test::mustStart(
      newestMajor(), {"archive_mode=on", "archive_command='/bin/true'", "archive_timeout=0"});
  ASSERT_TRUE(cluster.exec("SELECT pg_switch_wal()"));
  // The archiver is a separate process and reports its count some time after the switch. Reading
  // the section before that could still find zero.
  ASSERT_TRUE(cluster.waitUntil("SELECT archived_count > 0 FROM pg_stat_archiver"));
  SectionRunner runner(cluster.connStr());
  model::serverData d = runner.snapshot();
  ASSERT_TRUE(runner.run(&collector::fillWALArchiving, d));
  EXPECT_TRUE(d.WALArchivingEnabled);
  EXPECT_GE(d.WALArchivedCount, 1);
  EXPECT_TRUE(matches(d.WALLastArchived, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  EXPECT_EQ(d.WALLastFailed, "");
}

TEST(Cycle, aFailedQueryCostsOnlyItsSection) {
  auto cluster = test::mustStart(newestMajor());
  // A role that may not list the WAL directory.
  ASSERT_TRUE(cluster.exec("CREATE ROLE plain LOGIN"));
  SectionRunner runner(cluster.connStr() + " user=plain");
  model::serverData prev;
  // A plausible earlier count: if the failed reading of -1 were subtracted from it like a real
  // one, the change would come out as -6 instead of the 0 expected below.
  prev.WALFileCount = 5;
  prev.VacuumCount = 0;
  // -1 marks a count that was not read. Taken as a number, it would add one transaction to the
  // difference and give a false rate.
  prev.TxnCount = -1;
  model::serverData d;
  d.FetchedAt = std::chrono::system_clock::now();
  prev.FetchedAt = d.FetchedAt - 1s;
  runner.fillDataAndDeltas(d, &prev);
  EXPECT_EQ(d.WALFileCount, -1);
  EXPECT_EQ(d.ReadyWALFileCount, -1);
  EXPECT_EQ(d.DeltaWALFileCount, 0);
  // The sections around it were filled; the previous -1 suppresses TPS.
  EXPECT_NE(d.Version, "");
  EXPECT_EQ(d.VacuumCount, 0);
  EXPECT_GT(d.TxnCount, 0);
  EXPECT_EQ(d.TPS, 0);
  EXPECT_TRUE(d.FailedSections.contains(model::Section::wal));
  EXPECT_FALSE(d.FailedSections.contains(model::Section::progress));

  // A counter reset seen a nanosecond after the previous snapshot (the clock stepped) gives a
  // rate that no int64 holds: it costs only TPS, which stays 0.
  d.TxnCount += 20'000'000'000;
  d.VacuumCount = 3;
  model::serverData next;
  next.FetchedAt = d.FetchedAt + 1ns;
  runner.fillDataAndDeltas(next, &d);
  EXPECT_GT(next.TxnCount, 0);
  EXPECT_EQ(next.TPS, 0);
  // The vacuum count is read as 0 again, so 0 - 3 gives -3: the change is still worked out in the
  // same cycle in which the rate could not be.
  EXPECT_EQ(next.DeltaVacuumCount, -3);
  EXPECT_TRUE(next.FailedSections.contains(model::Section::status));
}

// A TCP relay in front of a real server that can stop relaying, so that a
// statement's reply never arrives and neither does anything after it.
class StallingProxy {
 public:
  // The address is zeroed, so bind gets port 0 and the kernel picks a free one, which getsockname
  // then reads back. The thread starts last, when the listener and port are already set, and
  // clients can connect as soon as the constructor returns.
  explicit StallingProxy(int targetPort) : target_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // The thread is joined before the listener is closed, because serve polls and accepts on that
  // descriptor. The join takes little more than one poll interval, 50 ms, when the relay is idle.
  ~StallingProxy() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  void stall() { stalled_ = true; }

 private:
  // One thread does all the accepting and copying, so the list of pairs needs no lock. The poll
  // set is rebuilt on each pass: the listener at index 0, then two entries for each pair, client
  // first.
  void serve(std::stop_token stop) {
    std::vector<std::pair<int, int>> pairs;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      // The 50 ms limit lets the loop notice a stop request even when no traffic arrives.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int client = ::accept(listener_, nullptr, nullptr);
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(target_));
        ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The new pair goes at the end and is not in this pass's poll set. The indexes used below
        // stay right, and its first bytes are read on the next pass.
        pairs.emplace_back(client, server);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        // Entries 1 and 2 belong to pair 0, entries 3 and 4 to pair 1: for i = 4, (4 - 1) / 2 = 1.
        const auto& [a, b] = pairs[(i - 1) / 2];
        const int from = fds[i].fd;
        const int to = from == a ? b : a;
        char buf[8192];
        const ssize_t n = ::read(from, buf, sizeof buf);
        // After a stall the bytes are still read but dropped, in both directions. The connections
        // stay open, so the client sees silence and not an error, and must rely on its own
        // time-out.
        if (n > 0 && !stalled_) (void)!::write(to, buf, static_cast<size_t>(n));
      }
    }
    // Relayed connections are closed only here, when the relay ends. This is what releases a
    // client that is still waiting for an answer.
    for (auto [a, b] : pairs) {
      ::close(a);
      ::close(b);
    }
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  // Set by the test's thread and read by the relay's, hence atomic.
  std::atomic<bool> stalled_{false};
  std::jthread thread_;
};

// On failure the error text is returned in place of the process id, so a comparison that fails
// prints the reason.
std::string backendPid(SectionRunner& runner) {
  std::string pid;
  auto r = runner.await(runner.get().query("SELECT pg_backend_pid()::text"));
  if (auto st = r.scan(pid); !st) return "error: " + st.error().message;
  return pid;
}

TEST(QueryTimeout, cancelsTheStatementAndKeepsTheConnection) {
  auto cluster = test::mustStart(newestMajor());
  SectionRunner runner(cluster.connStr(), 300ms);
  const std::string pid = backendPid(runner);
  auto slow = runner.await(runner.get().query("SELECT pg_sleep(30)"));
  ASSERT_FALSE(slow.result().has_value());
  EXPECT_EQ(slow.result().error().message, "query timed out after 300ms");
  EXPECT_TRUE(slow.result().error().is(ErrorKind::timeout));
  // The statement was cancelled on the server, and the next one runs on
  // the same backend.
  EXPECT_EQ(backendPid(runner), pid);
  // The text is compared for equality, so this counting statement, which merely contains it, does
  // not count itself. The state matters because pg_stat_activity goes on showing the last
  // statement of a session that is idle.
  EXPECT_EQ(cluster
                .value("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT "
                       "pg_sleep(30)' AND state = 'active'")
                .value_or("?"),
            "0");
}

TEST(QueryTimeout, dropsAConnectionThatDoesNotComeBack) {
  auto cluster = test::mustStart(newestMajor());
  // Held by pointer so that the test can end the relay early. Locals are destroyed in reverse
  // order, so otherwise the runner would go first, with the relay still holding its cancel
  // request.
  auto proxy = std::make_unique<StallingProxy>(cluster.port());
  SectionRunner runner(
      "host=127.0.0.1 user=postgres dbname=postgres port=" + std::to_string(proxy->port()), 300ms);
  // Stalling only after the runner is made lets its connection come up through the relay, so it is
  // the query that times out and not the connect.
  proxy->stall();
  auto stalled = runner.await(runner.get().query("SELECT 1"));
  ASSERT_FALSE(stalled.result().has_value());
  EXPECT_EQ(stalled.result().error().message, "query timed out after 300ms");
  // The connection now counts as closed: the next query fails at once and
  // the next cycle reconnects.
  auto next = runner.await(runner.get().query("SELECT 1"));
  ASSERT_FALSE(next.result().has_value());
  EXPECT_TRUE(next.result().error().is(ErrorKind::closed)) << next.result().error().message;
  // The cancel request still waits for the stalled relay; ending the relay
  // lets it return before the runner's pool is joined.
  proxy.reset();
}

}  // namespace
}  // namespace skerry::collector

namespace skerry::collector {
namespace {

// The members of a complete primary snapshot, in order, with their JSON
// types: what every version must give.
TEST_P(CycleOnEveryMajor, aCompleteSnapshotHasTheFullJsonShape) {
  auto cluster = test::mustStart(GetParam());
  SectionRunner runner(cluster.connStr());
  model::serverData d;
  d.Name = "db";
  d.FetchedAt = std::chrono::system_clock::now();
  d.NextAt = d.FetchedAt + 30s;
  runner.fillDataAndDeltas(d, nullptr);
  model::addlData addl;
  // The same addl and readings go from fillBGWCPData to storeTs, and fillFromTs then works on d
  // for the same time. All of this comes before toJson, so the text reflects the finished
  // snapshot.
  Readings readings;
  ASSERT_TRUE(runner.await(runner.get().fillBGWCPData(d, addl, readings)));
  runner.get().storeTs(d.FetchedAt, d, addl, readings);
  runner.get().fillFromTs(d.FetchedAt, d);
  const auto text = model::toJson(d);
  ASSERT_TRUE(text.has_value());

  // ordered_json keeps the members in the order of the text. The plain json type would sort them
  // by name, and the comparison of order below would mean nothing.
  const auto json = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> shape;
  // The type name is "number" for integers and fractions alike, while a null member would read
  // "null" and fail, as in "wsrs:null" against "wsrs:array".
  for (const auto& [key, value] : json.items()) shape.push_back(key + ":" + value.type_name());
  const std::vector<std::string> expected{"server_name:string",
                                          "fetched_at:string",
                                          "next_at:string",
                                          "version:string",
                                          "version_num:number",
                                          "started_at:string",
                                          "reloaded_at:string",
                                          "xid_oldest:string",
                                          "xid_next:string",
                                          "xid_range:string",
                                          "xid_oldest_db:string",
                                          "bes:object",
                                          "tps:number",
                                          "vacuum_count:number",
                                          "delta_vacuum_count:number",
                                          "wal_file_count:number",
                                          "delta_wal_file_count:number",
                                          "wal_arch_enabled:boolean",
                                          "ready_wal_file_count:number",
                                          "delta_ready_wal_file_count:number",
                                          "wsrs:array",
                                          "primary:object",
                                          "subscribers:array",
                                          "wal_file_size:number",
                                          "delta_wal_file_size:number",
                                          "wal_archived_count:number",
                                          "delta_wal_archived_count:number",
                                          "wal_failed_count:number",
                                          "delta_wal_failed_count:number",
                                          "wal_last_archived:string",
                                          "wal_last_failed:string",
                                          "wal_archival_rate:number",
                                          "bgw_disk_bytes:number",
                                          "cps_timed:number",
                                          "cps_requested:number",
                                          "cp_disk_time:number",
                                          "cp_disk_bytes:number"};
  EXPECT_EQ(shape, expected) << *text;
  EXPECT_EQ(json["wsrs"].size(), 0u);
  EXPECT_EQ(json["subscribers"].size(), 0u);
  std::vector<std::string> bes;
  for (const auto& [key, value] : json["bes"].items()) bes.push_back(key);
  EXPECT_EQ(bes,
            (std::vector<std::string>{
                "system_bes", "delta_system_bes", "client_bes_idling", "delta_client_bes_idling",
                "client_bes_idling_in_tx", "delta_client_bes_idling_in_tx", "client_bes_running",
                "delta_client_bes_running", "client_bes_blocked", "delta_client_bes_blocked",
                "client_bes_other", "delta_client_bes_other", "txns_open"}));
  // The idle-in-transaction and blocked lists are present and empty.
  ASSERT_TRUE(d.IdlingInTxBEs.has_value());
  EXPECT_TRUE(d.IdlingInTxBEs->empty());
  ASSERT_TRUE(d.BlockedBEs.has_value());
  EXPECT_TRUE(d.BlockedBEs->empty());
}

}  // namespace
}  // namespace skerry::collector

namespace skerry::collector {
namespace {

// What a least-privilege role sees: a role with pg_monitor and nothing else
// fills every section and its lists like a superuser.
TEST_P(CycleOnEveryMajor, aMonitoringRoleFillsEverySection) {
  auto cluster = test::mustStart(GetParam());
  ASSERT_TRUE(cluster.exec("CREATE ROLE monitor LOGIN IN ROLE pg_monitor"));
  SectionRunner runner(cluster.connStr() + " user=monitor");
  auto& c = runner.get();
  model::serverData d = runner.snapshot();
  // Each section runs on its own and not as part of a full cycle, so a refused query shows up as
  // that section's status together with the server's message.
  for (auto section :
       {&collector::fillBackendInfo, &collector::fillTxnCount, &collector::fillVacuumCount,
        &collector::fillWALCounts, &collector::fillWALArchiving, &collector::fillReplicationInfo,
        &collector::fillIdlingInTxBEInfo, &collector::fillBlockedBEInfo, &collector::fillProgress,
        &collector::fillDatabases}) {
    const auto st = runner.run(section, d);
    EXPECT_TRUE(st.has_value()) << st.error().message;
  }
  model::addlData addl;
  Readings readings;
  const auto st = runner.await(c.fillBGWCPData(d, addl, readings));
  EXPECT_TRUE(st.has_value()) << st.error().message;
  EXPECT_GE(d.WALFileCount, 1);
  EXPECT_NE(d.XIDNext, "");
  EXPECT_TRUE(d.WSRS.has_value());
}

// Without pg_monitor the WAL directory listings are refused and other users'
// activity rows read as NULL: those sections leave their markers, the
// others still fill.
TEST(Cycle, aRoleWithoutPrivilegesLeavesTheMarkers) {
  auto cluster = test::mustStart(test::testMajors().back());
  ASSERT_TRUE(cluster.exec("CREATE ROLE nobody_special LOGIN"));
  SectionRunner runner(cluster.connStr() + " user=nobody_special");
  model::serverData d;
  d.FetchedAt = std::chrono::system_clock::now();
  runner.fillDataAndDeltas(d, nullptr);
  EXPECT_NE(d.XIDNext, "");
  EXPECT_GT(d.VersionNum, 0);
  EXPECT_EQ(d.WALFileCount, -1);
  EXPECT_EQ(d.WALFileSize, -1);
  EXPECT_EQ(d.ReadyWALFileCount, -1);
  EXPECT_GT(d.TxnCount, 0);
  EXPECT_EQ(d.VacuumCount, 0);
  EXPECT_EQ(d.Backends.SystemBEs, -1);
  EXPECT_EQ(d.Backends.ClientBEsIdling, -1);
  EXPECT_EQ(d.Backends.TxnsOpen, "");
  using model::Section;
  // A section counts as failed even if some of its fields were filled: status is marked because
  // the backend counts could not be read, although XIDNext and TxnCount were. The pairs that must
  // be false show that the failure does not spread to other sections.
  for (const auto& [section, failed] : {std::pair{Section::status, true},
                                        {Section::wal, true},
                                        {Section::replication, false},
                                        {Section::progress, false}})
    EXPECT_EQ(d.FailedSections.contains(section), failed) << static_cast<int>(section);
}

}  // namespace
}  // namespace skerry::collector
