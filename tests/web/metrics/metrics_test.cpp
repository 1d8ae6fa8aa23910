/*
 * Checks the metrics reply at three levels: parsing of the Accept header and the query, rendering
 * of whole replies, and the route behind a real HTTP exchange. The MetricsReply fixture fills a
 * config and a snapshot table with servers in contrasting states. checkStructure tests the layout
 * of a rendered reply and returns its series as a map, in which the tests then look up values and
 * gaps. The route tests leave the snapshot table empty, so their configured servers are reported
 * with skerry_server_up 0.
 */
#include "web/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "shell/config.hpp"
#include "support/inflate.hpp"
#include "web/http_client.hpp"
#include "web/test_server.hpp"

namespace skerry::web {
namespace {

using namespace std::chrono_literals;

// OpenMetrics is chosen only if it is named in a usable version and weighs more than plain text. A
// missing q counts as 1, so q=0.5 loses to a bare text/plain, and a tie at 0.3 goes to plain text.
// Version 0.0.1 alone or an unreadable q also falls back to plain text.
TEST(Metrics, acceptHeaderChoosesTheFormat) {
  const struct {
    std::string_view accept;
    ExpositionFormat want;
  } cases[] = {
      {"", ExpositionFormat::text004},
      {"*/*", ExpositionFormat::text004},
      {"text/plain;version=0.0.4", ExpositionFormat::text004},
      // Prometheus 2 and 3 as they scrape.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       ExpositionFormat::openMetrics},
      {"application/openmetrics-text;version=1.0.0;q=0.5,application/openmetrics-text;"
       "version=0.0.1;q=0.4,text/plain;version=0.0.4;q=0.2,*/*;q=0.1",
       ExpositionFormat::openMetrics},
      {"Application/OpenMetrics-Text", ExpositionFormat::openMetrics},
      {"application/openmetrics-text; version=\"1.0.0\"; q=0.5, text/plain",
       ExpositionFormat::text004},
      {"application/openmetrics-text;q=0.3,*/*;q=0.3", ExpositionFormat::text004},
      {"application/openmetrics-text;version=0.0.1", ExpositionFormat::text004},
      {"application/openmetrics-text;q=bad", ExpositionFormat::text004},
      {"application/json", ExpositionFormat::text004},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiateFormat(c.accept), c.want) << c.accept;
}

shell::configServer server(std::string name, std::vector<std::string> tags = {}) {
  shell::configServer s;
  s.Name = std::move(name);
  s.ConnStr = "host=x";
  s.Tags = std::move(tags);
  return s;
}

// A primary with a bit of everything, a standby, a server whose last cycle
// could not connect, and one that has not finished a cycle yet.
class MetricsReply : public ::testing::Test {
 protected:
  void SetUp() override {
    // Split at the slash for skerry_shard_info: index "1", count "3".
    cfg.Shard = "1/3";
    cfg.Refresh = 10s;
    // The name "primary" is listed twice with different tags. Its series must still come once,
    // with the tags of both entries: prod, eu and de.
    cfg.Server = {server("primary", {"prod", "eu"}), server("standby"), server("down"),
                  server("new"), server("primary", {"prod", "de"})};
    // A server's own interval wins over the global 10s, so the standby reports 2.5 and "new"
    // reports 10. For the doubled name the expected value is 10, not the 1s of the last entry.
    cfg.Server[1].Refresh = 2500ms;
    cfg.Server[4].Refresh = 1s;

    auto p = std::make_shared<model::serverData>();
    p->Name = "primary";
    p->FetchedAt = std::chrono::system_clock::time_point(1700000000s);
    p->RefreshDuration = 25ms;
    p->VersionNum = 160002;
    // The text and the number give the same moment; the start time series is expected to carry the
    // number.
    p->StartedAt = "2023-11-14T00:00:00Z";
    p->StartedAtSeconds = 1699920000;
    p->XIDRange = "38140029";
    p->XIDRangeCount = 38140029;
    p->XIDOldestDB = "we\"ird\\db\nx";
    // Two queries give a count of 2 and a maximum of 300.5.
    p->LongQueries.emplace(2);
    (*p->LongQueries)[0].DurationSeconds = 300.5;
    (*p->LongQueries)[1].DurationSeconds = 61;
    // Filled by position, so a new or moved member shifts the meaning of the numbers after it. The
    // ninth, 2, is expected as the blocked backends, and the last, 120 + 31.4, as an oldest
    // transaction age of 151.4 seconds.
    p->Backends = {9, 0, 143, 0, 3, 0, 17, 0, 2, 0, 0, 0, "2m 31.4s", 120 + 31.4};
    p->TxnCount = 12345;
    // The marker -1 stands for a value that was not read: the series skerry_vacuums_running must
    // be absent instead of showing -1.
    p->VacuumCount = -1;
    p->WALFileCount = 10;
    p->WALFileSize = 167772160;
    p->WALArchivedCount = 7;
    p->Primary = model::primaryInfo{"0/3000060"};
    // The first entry joins a sender with its slot, the second is a slot without a sender. The
    // unset flush lag of the first must read 0, since the sender exists, while the second gets no
    // lag series and only its 3600 inactive seconds.
    p->WSRS = std::vector<model::wsrsInfo>{
        {model::wsInfo{"streaming", "10.0.0.9", "0.1s", "", "1.5s", "0/3000060", false, 0.1,
                       std::nullopt, 1.5},
         model::rsInfo{"standby_slot", false, true, "", "reserved"}},
        {std::nullopt, model::rsInfo{"idle_slot", true, false, "1h 0m 0s", "reserved", 3600}},
    };
    // The 2 becomes the apply errors; the trailing -1 is again a marker and leaves out the
    // conflicts series.
    p->Subscribers = std::vector<model::subscriberInfo>{{"sub1", "0/1", 1, 2, -1}};
    // Start times are set relative to FetchedAt, so the longest durations are exact whatever the
    // clock says: 90 seconds for cluster. The kind decides the label, not the command text, so
    // VACUUM FULL counts as cluster. Kinds without a command, such as copy, still report 0.
    p->Progress = std::vector<model::progressInfo>{
        {p->FetchedAt - 90s, "alice", "db", "VACUUM FULL", "", "", "", "",
         model::ProgressKind::cluster},
        {p->FetchedAt - 5s, "alice", "db", "autovacuum: VACUUM public.t", "", "", "", "",
         model::ProgressKind::vacuum}};
    p->IdlingInTxBEs.emplace();
    p->BlockedBEs.emplace();
    // cpDiskWriteTime is in milliseconds and the series in seconds, so 1500 must come out as 1.5.
    p->Counters = model::addlData{.bgwDiskWriteBytes = 8192,
                                  .cpsTimed = 4,
                                  .cpsRequested = 1,
                                  .cpDiskWriteTime = 1500,
                                  .cpDiskWriteBytes = 16384,
                                  .checkpointsTimed = 4,
                                  .checkpointsReq = 1};
    // The rate is kept per minute and reported per second: 6 / 60 = 0.1.
    p->WALArchivalRate = 6;
    // The marker -1 must not be scaled like a rate; the checkpoint time growth series has to be
    // absent.
    p->CPDiskTime = -1;
    // A failed section sets its own gauge to 1 but leaves skerry_server_up at 1, since the server
    // was reached.
    p->FailedSections.add(model::Section::status);
    p->Databases = primaryDatabases();
    // The table is keyed by the name used in the config; that is how the renderer finds the
    // snapshot for a configured server.
    table.set("primary", p);

    auto s = std::make_shared<model::serverData>();
    s->Name = "standby";
    s->FetchedAt = std::chrono::system_clock::time_point(1700000000s);
    s->VersionNum = 170000;
    // The last number is the replay time in seconds, 20 before FetchedAt, which gives a
    // replication lag of 20. The primary is expected to report 0.
    s->Standby = model::standbyInfo{
        "0/2",          "0/1", false,     "2023-11-14T22:13:00Z", "streaming", "primary:5432",
        "standby_slot", 0,     1699999980};
    s->Counters = model::addlData{};
    for (auto failed : {model::Section::status, model::Section::backends, model::Section::progress})
      s->FailedSections.add(failed);
    // An older server, whose activity statement failed in this cycle.
    s->Databases.emplace();
    s->Databases->list.push_back({.oid = 5, .datid = "5", .datname = "postgres"});
    // Five different numbers reveal swapped columns: the lock conflicts must show 2 and the
    // deadlocks 5.
    s->Databases->list.back().recovery = model::recoveryConflicts{1, 2, 3, 4, 5};
    // backendsRead is left alone while locksRead is set, so this server must have lock series but
    // no activity series.
    s->Databases->locksRead = true;
    table.set("standby", s);

    auto d = std::make_shared<model::serverData>();
    d->Name = "down";
    // With Error set the server counts as down, pg_up included. "new" is never put into the table,
    // so it has skerry_server_up 0 but no pg_up.
    d->Error = "connection refused";
    table.set("down", d);
  }

  // The shared row, a database with a bit of everything, and one that
  // allows no connections, whose size has not been read yet.
  static model::databasesInfo primaryDatabases() {
    // The two flags tell a reading of zero from no reading: when set, states and modes without an
    // entry are reported as 0.
    model::databasesInfo info{.backendsRead = true, .locksRead = true};
    // The shared row has oid 0 and no name. It belongs in the pg_stat_database families but not in
    // those for activity, locks or size.
    info.list.push_back({.oid = 0, .datid = "0", .xactCommit = 3});
    // A reference into the list: write through it only before the next push_back, which may move
    // the elements.
    auto& db = info.list.emplace_back();
    db.oid = 5;
    db.datid = "5";
    db.datname = "postgres";
    db.xactCommit = 100;
    db.xactRollback = 7;
    db.blkReadTime = 1.5;
    db.statsReset = 1699990000;
    // A zero that was read must stay 0, while the shared row, where the field is unset, must give
    // NaN.
    db.checksumFailures = 0;
    db.sessions = 12;
    db.sessionTime = 2500.5;
    db.recovery = model::recoveryConflicts{};
    db.frozenXidAge = 1234;
    db.minMxidAge = 0;
    // The index is the state: 0 is active and 2 is idle in transaction. longestTransaction below
    // uses the same index, so 42.5 belongs to idle in transaction.
    db.backends[0] = 2;
    db.backends[2] = 1;
    db.longestTransaction[2] = 42.5;
    // Index 1 is the mode accesssharelock.
    db.locks[1] = 3;
    db.sizeBytes = 7609703;
    // The quote, the backslashes and the line break in the name force the label escaping. Size and
    // ages stay unset, so those series must be missing for this database.
    info.list.push_back({.oid = 16384, .datid = "16384", .datname = "we\"ird\\db\nx"});
    info.list.back().recovery = model::recoveryConflicts{};
    return info;
  }

  // Builds a new renderer for each call over the same config and table, so two calls differ only
  // in format and in the readings of the process itself.
  std::string render(ExpositionFormat format) {
    std::string out;
    MetricsRenderer(cfg, table, "1.2.3 abc").render(format, out);
    return out;
  }

  // Filled by SetUp afresh for each test, so a test may change them without touching the others.
  shell::configType cfg;
  model::SnapshotTable table;
};

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Checks the rules that both formats share and gives the series by name;
// a server's own target leaves out the label `server`.
std::map<std::string, std::string> checkStructure(const std::string& reply, bool openMetrics,
                                                  bool serverLabel = true) {
  // Three groups: name, optional labels, value. The value must reach the end of the line without a
  // space, so a trailing time stamp fails. Label values must not hold a closing brace, because the
  // label group stops at the first one.
  static const std::regex sampleLine(R"(^([a-z_]+)(\{[^}]*\})? (\S+)$)");
  static const std::regex labelName(R"(([a-z_]+)=\")");
  static const std::set<std::string> allowedLabels{"server",       "state",
                                                   "section",      "tag",
                                                   "datname",      "slot_name",
                                                   "subscription", "kind",
                                                   "index",        "count",
                                                   "version",      "short_version",
                                                   "database",     "application_name",
                                                   "client_addr",  "datid",
                                                   "mode"};
  std::map<std::string, std::string> series;
  // A family is closed as soon as another one opens; coming back to it later is an error in both
  // formats.
  std::set<std::string> closedFamilies;
  std::string family;
  std::istringstream in(reply);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# HELP ")) {
      // The name starts after the 7 characters of "# HELP " and ends at the next space: in "# HELP
      // pg_up Text" that space is at 12, so 5 characters are taken.
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_FALSE(closedFamilies.contains(name)) << "family twice: " << name;
      if (!family.empty()) closedFamilies.insert(family);
      family = name;
      continue;
    }
    // Skips the TYPE lines and the closing EOF line; an empty line is not skipped and fails the
    // pattern below.
    if (line.starts_with("# ")) continue;
    std::smatch m;
    if (!std::regex_match(line, m, sampleLine)) {
      ADD_FAILURE() << "not one sample without a time stamp: " << line;
      continue;
    }
    const std::string name = m[1];
    // Only a prefix is required because OpenMetrics declares skerry_transactions for the sample
    // skerry_transactions_total.
    EXPECT_TRUE(name.starts_with(family)) << name << " outside its family " << family;
    const std::string labels = m[2];
    for (std::sregex_iterator it(labels.begin(), labels.end(), labelName), end; it != end; ++it) {
      EXPECT_TRUE(allowedLabels.contains((*it)[1])) << line;
    }
    // emplace refuses a key that is already there, which shows a series written twice. The first
    // value is kept.
    EXPECT_TRUE(series.emplace(name + labels, m[3]).second) << "series twice: " << line;
    // The process, shard and build series describe the daemon and carry no server label. In the
    // others the label must come first in a fleet reply and be absent in the reply for one server.
    if (!name.starts_with("process_") && !name.starts_with("skerry_shard") &&
        !name.starts_with("skerry_build")) {
      EXPECT_EQ(labels.starts_with("{server=\""), serverLabel) << line;
    }
  }
  // Works both ways: OpenMetrics has to end with the EOF line, and plain text must not.
  EXPECT_EQ(reply.ends_with("# EOF\n"), openMetrics);
  return series;
}

TEST_F(MetricsReply, bothFormatsGiveTheSameSeries) {
  const std::string text = render(ExpositionFormat::text004);
  const std::string om = render(ExpositionFormat::openMetrics);
  auto textSeries = checkStructure(text, false);
  auto omSeries = checkStructure(om, true);
  // The process's own readings move between two renders; their series
  // must still be the same.
  for (auto* series : {&textSeries, &omSeries}) {
    for (auto& [name, value] : *series) {
      if (name.starts_with("process_")) value = "moves";
    }
  }
  // The keys hold sample names, not family names, so this requires a counter to keep its _total in
  // both formats although the families are declared differently.
  EXPECT_EQ(textSeries, omSeries);

  // Counters and info families are declared under their family name in
  // OpenMetrics; names that lint rules would reject stay untyped.
  for (const auto* line :
       {"# TYPE skerry_transactions_total counter\n",
        "# TYPE pg_stat_archiver_archived_count untyped\n", "# TYPE skerry_shard_info gauge\n",
        "# TYPE skerry_server_tag gauge\n"}) {
    EXPECT_TRUE(contains(text, line)) << line;
  }
  for (const auto* line :
       {"# TYPE skerry_transactions counter\n", "# TYPE pg_stat_archiver_archived_count unknown\n",
        "# TYPE skerry_shard info\n", "# TYPE skerry_build info\n",
        "# TYPE skerry_server_tag gauge\n"}) {
    EXPECT_TRUE(contains(om, line)) << line;
  }
}

TEST_F(MetricsReply, seriesFollowTheSnapshots) {
  const auto series = checkStructure(render(ExpositionFormat::text004), false);
  const std::map<std::string, std::string> want = {
      {R"(skerry_server_up{server="primary"})", "1"},
      {R"(skerry_server_up{server="standby"})", "1"},
      {R"(skerry_server_up{server="down"})", "0"},
      {R"(skerry_server_up{server="new"})", "0"},
      {R"(pg_up{server="down"})", "0"},
      {R"(skerry_server_last_refresh_timestamp_seconds{server="primary"})", "1700000000"},
      {R"(skerry_server_refresh_duration_seconds{server="primary"})", "0.025"},
      {R"(skerry_server_refresh_interval_seconds{server="primary"})", "10"},
      {R"(skerry_server_refresh_interval_seconds{server="standby"})", "2.5"},
      {R"(skerry_server_refresh_interval_seconds{server="new"})", "10"},
      {R"(skerry_server_section_failed{server="primary",section="status"})", "1"},
      {R"(skerry_server_section_failed{server="primary",section="bgwriter"})", "0"},
      {R"(skerry_server_section_failed{server="standby",section="backends"})", "1"},
      {R"(skerry_server_tag{server="primary",tag="de"})", "1"},
      {R"(skerry_server_tag{server="primary",tag="prod"})", "1"},
      {R"(pg_postmaster_start_time_seconds{server="primary"})", "1699920000"},
      {R"(skerry_client_backends_blocked{server="primary"})", "2"},
      {R"(skerry_oldest_transaction_age_seconds{server="primary"})", "151.4"},
      {R"(skerry_transactions_total{server="primary"})", "12345"},
      {R"(pg_wal_size_bytes{server="primary"})", "167772160"},
      {R"(pg_stat_archiver_archived_count{server="primary"})", "7"},
      {R"(pg_replication_is_replica{server="primary"})", "0"},
      {R"(pg_replication_is_replica{server="standby"})", "1"},
      {R"(pg_replication_lag_seconds{server="primary"})", "0"},
      {R"(pg_replication_lag_seconds{server="standby"})", "20"},
      {R"(pg_replication_slots_active{server="primary",slot_name="standby_slot",database=""})",
       "1"},
      {R"(pg_replication_slots_active{server="primary",slot_name="idle_slot",database=""})", "0"},
      {R"(skerry_replication_slot_inactive_seconds{server="primary",slot_name="idle_slot"})",
       "3600"},
      {R"(skerry_replication_flush_lag_seconds{server="primary",slot_name="standby_slot"})", "0"},
      {R"(skerry_replication_replay_lag_seconds{server="primary",slot_name="standby_slot"})",
       "1.5"},
      {R"(skerry_subscription_apply_errors_total{server="primary",subscription="sub1"})", "2"},
      {R"(skerry_progress_commands{server="primary",kind="cluster"})", "1"},
      {R"(skerry_progress_commands{server="primary",kind="vacuum"})", "1"},
      {R"(skerry_progress_commands{server="primary",kind="copy"})", "0"},
      {R"(skerry_progress_longest_seconds{server="primary",kind="cluster"})", "90"},
      {R"(pg_stat_bgwriter_checkpoints_timed_total{server="primary"})", "4"},
      {R"(pg_stat_checkpointer_num_timed_total{server="standby"})", "0"},
      {R"(skerry_checkpoint_write_sync_seconds_total{server="primary"})", "1.5"},
      {R"(skerry_growth_wal_archived_files_per_second{server="primary"})", "0.1"},
      {R"(skerry_long_queries{server="primary"})", "2"},
      {R"(skerry_long_query_max_duration_seconds{server="primary"})", "300.5"},
      {R"(skerry_shard_info{index="1",count="3"})", "1"},
      {R"(skerry_build_info{version="1.2.3 abc"})", "1"},
  };
  // Looks up with find instead of at(), which would throw on the first missing name and hide the
  // rest.
  for (const auto& [name, value] : want) {
    auto it = series.find(name);
    if (it == series.end()) {
      ADD_FAILURE() << "missing " << name;
    } else {
      EXPECT_EQ(it->second, value) << name;
    }
  }
  // Absent where the snapshot has no value: markers, other versions, no
  // connection, no snapshot yet.
  for (const auto* name :
       {R"(skerry_vacuums_running{server="primary"})", R"(pg_up{server="new"})",
        R"(pg_wal_segments{server="down"})",
        R"(skerry_server_section_failed{server="down",section="status"})",
        R"(skerry_long_queries{server="standby"})", R"(skerry_long_queries{server="down"})",
        R"(pg_stat_checkpointer_num_timed_total{server="primary"})",
        R"(skerry_subscription_conflicts_total{server="primary",subscription="sub1"})",
        R"(skerry_replication_write_lag_seconds{server="primary",slot_name="idle_slot"})",
        R"(skerry_growth_checkpoint_write_sync_seconds_per_second{server="primary"})"}) {
    // A marker or an unset field has to remove the series, because a 0 would read as a real
    // measurement.
    EXPECT_FALSE(series.contains(name)) << name;
  }
  // Only their presence can be tested, as the values depend on the running process.
  for (const auto* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_TRUE(series.contains(name)) << name;
  }
}

TEST_F(MetricsReply, aServersTargetHoldsItsFamiliesAlone) {
  for (const auto format : {ExpositionFormat::text004, ExpositionFormat::openMetrics}) {
    std::string out;
    const MetricsRenderer renderer(cfg, table, "1.2.3 abc");
    // Stops the test on failure, since the at() calls below would throw on a reply without these
    // series.
    ASSERT_TRUE(renderer.renderServer(format, "primary", out));
    const auto series = checkStructure(out, format == ExpositionFormat::openMetrics, false);
    // Without the server label a family with no other label has a bare name as its key, with no
    // braces at all.
    EXPECT_EQ(series.at("skerry_server_up"), "1");
    EXPECT_EQ(series.at(R"(pg_stat_activity_count{datname="postgres",state="active"})"), "2");
    EXPECT_EQ(series.at(R"(skerry_server_tag{tag="eu"})"), "1");
    EXPECT_EQ(series.at(R"(pg_replication_slots_active{slot_name="idle_slot",database=""})"), "0");
    for (const auto& [name, value] : series) {
      EXPECT_FALSE(name.starts_with("process_") || name.starts_with("skerry_shard") ||
                   name.starts_with("skerry_build"))
          << name;
    }
    EXPECT_FALSE(contains(out, "server=")) << out;
    // This is the error text of the server "down", which has no place in the reply for another
    // server.
    EXPECT_FALSE(contains(out, "connection refused"));

    // Emptied so that the checks below see the second reply alone.
    out.clear();
    // A configured server without a snapshot is still a known target: the call succeeds and
    // reports it as down.
    ASSERT_TRUE(renderer.renderServer(format, "new", out));
    EXPECT_TRUE(contains(out, "\nskerry_server_up 0\n")) << out;
    // Names must match in full, so neither a prefix nor an empty name finds a server, and false is
    // what the route needs to tell an unknown server from one that is down.
    EXPECT_FALSE(renderer.renderServer(format, "prim", out));
    EXPECT_FALSE(renderer.renderServer(format, "", out));
  }
}

// The result has two layers. The outer one is empty if the query is malformed or names the
// parameter twice; the inner one is empty if the parameter is absent. An empty string means
// present without a value. Both %20 and + decode to a space, %2B to a plus, and the text after #
// is ignored.
TEST(Metrics, queryValueReadsOneFormParameter) {
  const struct {
    std::string_view target;
    std::optional<std::string> want;
    bool fails = false;
  } cases[] = {
      {"/metrics", std::nullopt},
      {"/metrics?", std::nullopt},
      {"/metrics?servers=a&xserver=b", std::nullopt},
      {"/metrics?server=a", "a"},
      {"/metrics?server=", ""},
      {"/metrics?server", ""},
      {"/metrics?x=1&server=db%201&y", "db 1"},
      {"/metrics?server=db+1%2B", "db 1+"},
      {"/metrics?server=a#server=b", "a"},
      {"/metrics?server=%zz", std::nullopt, true},
      {"/metrics?server=a&server=a", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto got = queryValue(c.target, "server");
    // Stops at a mismatch, because the comparison below makes sense only for a query that was
    // accepted.
    ASSERT_EQ(got.has_value(), !c.fails) << c.target;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.target;
    }
  }
}

TEST(MetricsRoute, aServersTargetByQuery) {
  testing::LogFile log;
  shell::configType cfg;
  cfg.Server = {server("a b"), server("c")};
  // Stays empty and is declared before the server and the client. Locals are destroyed in reverse
  // order, so the server is gone before the config and the table that its route was registered
  // with.
  model::SnapshotTable table;
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(registerMetricsRoute("", *router, cfg, table));
  testing::TestServer srv(router);
  testing::Client client(srv.endpoint());

  // The plus decodes to a space, so this asks for the server "a b"; the parameter scrape is
  // ignored.
  const auto one = client.request(http::verb::get, "/metrics?scrape=1&server=a+b");
  EXPECT_EQ(one.result(), http::status::ok);
  EXPECT_EQ(one[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(contains(one.body(), "\nskerry_server_up 0\n")) << one.body();
  EXPECT_FALSE(contains(one.body(), "process_"));

  // The reply for one server must pass through the same compression as the fleet's reply.
  const auto gz =
      client.request(http::verb::get, "/metrics?server=c", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz[http::field::content_encoding], "gzip");
  const auto body = testing::inflateText(gz.body(), true);
  ASSERT_TRUE(body);
  EXPECT_TRUE(contains(*body, "\nskerry_server_up 0\n"));

  // A well-formed name that is not configured gives 404, while a query that cannot be read gives
  // 400.
  const auto unknown = client.request(http::verb::get, "/metrics?server=d");
  EXPECT_EQ(unknown.result(), http::status::not_found);
  EXPECT_EQ(unknown.body(), "404 unknown server\n");
  EXPECT_EQ(client.request(http::verb::get, "/metrics?server=c&server=c").result(),
            http::status::bad_request);
  // The escape %c lacks its second hex digit, so the query is malformed even though a server "c"
  // exists.
  EXPECT_EQ(client.request(http::verb::get, "/metrics?server=%c").result(),
            http::status::bad_request);
  // The two targets exclude each other, so asking for both is refused instead of one winning.
  EXPECT_EQ(client.request(http::verb::get, "/metrics?server=c&daemon=1").result(),
            http::status::bad_request);
  // The daemon's own target: what the servers' targets leave out.
  const auto daemon = client.request(http::verb::get, "/metrics?daemon=1");
  EXPECT_EQ(daemon.result(), http::status::ok);
  EXPECT_TRUE(contains(daemon.body(), "process_open_fds"));
  EXPECT_TRUE(contains(daemon.body(), "skerry_build_info{version="));
  EXPECT_FALSE(contains(daemon.body(), "skerry_server_up"));
  // The fleet's reply is as before: every server, the process families too.
  const auto all = client.request(http::verb::get, "/metrics?other=1");
  // An unknown parameter does not narrow the reply.
  EXPECT_TRUE(contains(all.body(), "skerry_server_up{server=\"a b\"} 0\n"));
  EXPECT_TRUE(contains(all.body(), "process_open_fds"));
}

TEST_F(MetricsReply, perDatabaseSeriesFollowTheSnapshots) {
  const std::string text = render(ExpositionFormat::text004);
  const auto series = checkStructure(text, false);
  // The escaped form as it must stand in the reply. In this raw string \n is a backslash and an n,
  // so the sample stays on one line and checkStructure can match it.
  const std::string weird = R"(datname="we\"ird\\db\nx")";
  const std::map<std::string, std::string> want = {
      {R"(pg_stat_database_xact_commit{server="primary",datid="0",datname=""})", "3"},
      {R"(pg_stat_database_xact_rollback{server="primary",datid="5",datname="postgres"})", "7"},
      {R"(pg_stat_database_blk_read_time{server="primary",datid="5",datname="postgres"})", "1.5"},
      {R"(pg_stat_database_stats_reset{server="primary",datid="5",datname="postgres"})",
       "1699990000"},
      {R"(pg_stat_database_stats_reset{server="primary",datid="0",datname=""})", "NaN"},
      {R"(pg_stat_database_checksum_failures{server="primary",datid="0",datname=""})", "NaN"},
      {R"(pg_stat_database_checksum_failures{server="primary",datid="5",datname="postgres"})", "0"},
      {R"(pg_stat_database_sessions{server="primary",datid="5",datname="postgres"})", "12"},
      {R"(pg_stat_database_session_time{server="primary",datid="5",datname="postgres"})", "2500.5"},
      {R"(pg_stat_database_conflicts_confl_lock{server="standby",datid="5",datname="postgres"})",
       "2"},
      {R"(pg_stat_database_conflicts_confl_deadlock{server="standby",datid="5",datname="postgres"})",
       "5"},
      {R"(pg_stat_activity_count{server="primary",datname="postgres",state="active"})", "2"},
      {R"(pg_stat_activity_count{server="primary",datname="postgres",state="idle in transaction"})",
       "1"},
      {R"(pg_stat_activity_count{server="primary",datname="postgres",state="disabled"})", "0"},
      {R"(pg_stat_activity_count{server="primary",)" + weird + R"(,state="idle"})", "0"},
      {R"(pg_stat_activity_max_tx_duration{server="primary",datname="postgres",state="idle in transaction"})",
       "42.5"},
      {R"(pg_locks_count{server="primary",datname="postgres",mode="accesssharelock"})", "3"},
      {R"(pg_locks_count{server="primary",)" + weird + R"(,mode="sireadlock"})", "0"},
      {R"(pg_database_size_bytes{server="primary",datname="postgres"})", "7609703"},
      {R"(pg_database_wraparound_age_datfrozenxid_seconds{server="primary",datname="postgres"})",
       "1234"},
      {R"(pg_database_wraparound_age_datminmxid_seconds{server="primary",datname="postgres"})",
       "0"},
  };
  for (const auto& [name, value] : want) {
    auto it = series.find(name);
    if (it == series.end()) {
      ADD_FAILURE() << "missing " << name;
    } else {
      EXPECT_EQ(it->second, value) << name;
    }
  }
  // Every state and mode for every database, and none for the shared row.
  const auto count = [&](std::string_view prefix) {
    // Counts by prefix, so the result shows surplus series as well as missing ones, which the
    // lookups above cannot do.
    return std::ranges::count_if(series,
                                 [&](const auto& s) { return s.first.starts_with(prefix); });
  };
  // The shared row is left out, so 12 is 2 databases times 6 states and 18 is 2 databases times 9
  // modes. The commit counter includes the shared row and gives 3, while the conflicts give 2, for
  // the rows whose recovery is set. A new state, mode or database in the fixture changes these
  // numbers.
  EXPECT_EQ(count(R"(pg_stat_activity_count{server="primary",)"), 12);
  EXPECT_EQ(count(R"(pg_stat_activity_max_tx_duration{server="primary",)"), 12);
  EXPECT_EQ(count(R"(pg_locks_count{server="primary",)"), 18);
  EXPECT_EQ(count(R"(pg_stat_database_xact_commit{server="primary",)"), 3);
  EXPECT_EQ(count(R"(pg_stat_database_conflicts_confl_lock{server="primary",)"), 2);
  // Nothing where the snapshot has no value: not read in this cycle, not
  // counted by the server's version, databases that allow no connections.
  for (const std::string& name :
       {std::string(
            R"(pg_stat_activity_count{server="standby",datname="postgres",state="active"})"),
        std::string(R"(pg_stat_database_sessions{server="standby",datid="5",datname="postgres"})"),
        R"(pg_database_size_bytes{server="primary",)" + weird + "}",
        R"(pg_database_wraparound_age_datfrozenxid_seconds{server="primary",)" + weird + "}"}) {
    EXPECT_FALSE(series.contains(name)) << name;
  }
  // One database times 9 modes, all zero: the locks were read even though the activity was not.
  EXPECT_EQ(count(R"(pg_locks_count{server="standby",)"), 9);
  EXPECT_FALSE(contains(text, "server=\"down\",datid")) << text;
  // xact_commit only grows, but its name lacks _total, so it is declared untyped. The transaction
  // duration is a plain gauge.
  EXPECT_TRUE(contains(text, "# TYPE pg_stat_database_xact_commit untyped\n"));
  EXPECT_TRUE(contains(text, "# TYPE pg_stat_activity_max_tx_duration gauge\n"));
}

TEST(MetricsRoute, servedUnderTheBasePathWithNegotiationAndCompression) {
  testing::LogFile log;
  shell::configType cfg;
  cfg.Server = {server("a")};
  model::SnapshotTable table;
  auto router = std::make_shared<Router>();
  // The spaces and the trailing slash must be trimmed from the base path, so that the route is
  // /x/metrics and not /x//metrics.
  ASSERT_TRUE(registerMetricsRoute(" /x/ ", *router, cfg, table));
  testing::TestServer srv(router);
  testing::Client client(srv.endpoint());

  auto plain = client.request(http::verb::get, "/x/metrics");
  EXPECT_EQ(plain.result(), http::status::ok);
  EXPECT_EQ(plain[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(contains(plain.body(), "skerry_server_up{server=\"a\"} 0\n"));

  // OpenMetrics has no q and counts as 1 against 0.5 for plain text. Asking for gzip as well shows
  // that the content type names the format inside the compression.
  auto om =
      client.request(http::verb::get, "/x/metrics",
                     {{"Accept", "application/openmetrics-text;version=1.0.0,text/plain;q=0.5"},
                      {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(om[http::field::content_type],
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(om[http::field::content_encoding], "gzip");
  const auto body = testing::inflateText(om.body(), true);
  ASSERT_TRUE(body);
  // The EOF line comes last, so finding it after inflating shows that the compressed body was not
  // cut short.
  EXPECT_TRUE(body->ends_with("# EOF\n"));

  // HEAD takes the same route as GET but must send no body; POST on the known path gives 405, not
  // 404.
  auto head = client.request(http::verb::head, "/x/metrics");
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(client.request(http::verb::post, "/x/metrics").result(),
            http::status::method_not_allowed);
}

}  // namespace
}  // namespace skerry::web
