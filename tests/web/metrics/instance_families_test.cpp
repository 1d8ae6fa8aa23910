/*
 * Builds server snapshots by hand, renders them as one reply in the plain text format and compares
 * the outcome with exact lines. Each test fills model::serverData objects and passes them to
 * render() in views of a name, a tag list and a snapshot pointer. render() runs
 * renderInstanceFamilies over all views at once, so samples of several servers meet under one
 * family. The views point to locals of the test, which therefore have to live until render()
 * returns.
 */
#include "web/metrics/instance_families.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "model/server_data.hpp"

namespace skerry::web {
namespace {

using namespace std::chrono_literals;

// The exposition writes into `out`, so finish() has to run before the string is returned.
std::string render(const std::vector<View>& views) {
  std::string out;
  Exposition e(out, ExpositionFormat::text004);
  renderInstanceFamilies(e, views);
  e.finish();
  return out;
}

struct setting {
  std::string_view metricName, help;
  double value;
};

// Keeps the address of what internSettingText returns, not a copy, so that text has to outlive the
// list. The tests pass the names in sorted order.
std::shared_ptr<const std::vector<model::settingValue>> settings(
    std::initializer_list<setting> list) {
  std::vector<model::settingValue> values;
  for (const auto& s : list) {
    values.push_back({&model::internSettingText(s.metricName, s.help), s.value});
  }
  return std::make_shared<const std::vector<model::settingValue>>(std::move(values));
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Servers of two versions have settings that the other lacks; each family
// must still come once, with every server's sample under it.
TEST(instanceFamilies, settingsOfServersWithDifferentListsFormOneFamilyEach) {
  const std::vector<std::string> noTags;
  model::serverData a, b, down;
  a.Settings = settings({{"pg_settings_a_only", "A.", 1},
                         {"pg_settings_max_connections", "Max.", 100},
                         {"pg_settings_tcp_keepalives_count", "Count.", 9}});
  b.Settings = settings({{"pg_settings_b_only", "B.", 2},
                         {"pg_settings_max_connections", "Max.", 50},
                         {"pg_settings_tcp_keepalives_count", "Count.", 0}});
  down.Error = "connection refused";
  // Shares the list of `a` on purpose: with Error set, these settings must not turn into samples.
  down.Settings = a.Settings;
  const std::string out =
      render({{"a", &noTags, &a}, {"b", &noTags, &b}, {"down", &noTags, &down}});
  // One search for the whole block also fixes the order: families of both lists merge by name, and
  // under pg_settings_max_connections the sample of `a` (100) comes before that of `b` (50). The
  // name that ends in _count is expected as untyped, the others as gauges.
  EXPECT_NE(out.find("# HELP pg_settings_a_only A.\n# TYPE pg_settings_a_only gauge\n"
                     "pg_settings_a_only{server=\"a\"} 1\n"
                     "# HELP pg_settings_b_only B.\n# TYPE pg_settings_b_only gauge\n"
                     "pg_settings_b_only{server=\"b\"} 2\n"
                     "# HELP pg_settings_max_connections Max.\n"
                     "# TYPE pg_settings_max_connections gauge\n"
                     "pg_settings_max_connections{server=\"a\"} 100\n"
                     "pg_settings_max_connections{server=\"b\"} 50\n"
                     "# HELP pg_settings_tcp_keepalives_count Count.\n"
                     "# TYPE pg_settings_tcp_keepalives_count untyped\n"
                     "pg_settings_tcp_keepalives_count{server=\"a\"} 9\n"
                     "pg_settings_tcp_keepalives_count{server=\"b\"} 0\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(count(out, "server=\"down\"} "), 1u) << out;  // its last cycle's error alone
  EXPECT_NE(out.find("pg_exporter_last_scrape_error{server=\"down\"} 1\n"), std::string::npos);
}

// PostgreSQL 17 moved the checkpoint counters from pg_stat_bgwriter to pg_stat_checkpointer, so
// versions 160004 and 170000 lie on either side of the change. The same field, checkpointsTimed,
// must come out under a different family for each.
TEST(instanceFamilies, checkpointCountersFollowTheServersViews) {
  const std::vector<std::string> noTags;
  model::serverData old, split;
  old.VersionNum = 160004;
  split.VersionNum = 170000;
  old.Counters = model::addlData{.checkpointsTimed = 3, .checkpointsReq = 4, .buffersBackend = 5};
  split.Counters =
      model::addlData{.checkpointsTimed = 6, .checkpointsReq = 7, .restartpointsDone = 8};
  const std::string out = render({{"old", &noTags, &old}, {"split", &noTags, &split}});
  // A counter left at its default still gives a sample, as both buffers_alloc lines with 0 show.
  for (const auto* line : {"pg_stat_bgwriter_checkpoints_timed_total{server=\"old\"} 3\n",
                           "pg_stat_bgwriter_checkpoints_req_total{server=\"old\"} 4\n",
                           "pg_stat_bgwriter_buffers_backend_total{server=\"old\"} 5\n",
                           "pg_stat_bgwriter_buffers_alloc_total{server=\"old\"} 0\n",
                           "pg_stat_checkpointer_num_timed_total{server=\"split\"} 6\n",
                           "pg_stat_checkpointer_num_requested_total{server=\"split\"} 7\n",
                           "pg_stat_checkpointer_restartpoints_done_total{server=\"split\"} 8\n",
                           "pg_stat_bgwriter_buffers_alloc_total{server=\"split\"} 0\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // The names of the other version must be absent, not zero.
  for (const auto* series : {"pg_stat_checkpointer_num_timed_total{server=\"old\"}",
                             "pg_stat_bgwriter_checkpoints_timed_total{server=\"split\"}",
                             "pg_stat_bgwriter_buffers_backend_total{server=\"split\"}"}) {
    EXPECT_EQ(out.find(series), std::string::npos) << series;
  }
}

TEST(instanceFamilies, lastScrapeErrorAndArchiveAge) {
  const std::vector<std::string> noTags;
  model::serverData ok, failed, archived;
  ok.FetchedAt = std::chrono::system_clock::time_point(1700000000s);
  // One failed section is enough for the error gauge to read 1, although Error stays empty.
  failed.FailedSections.add(model::Section::wal);
  // The marker -1 means that there is no archiver reading, so this server gets no archive age at
  // all, not even NaN.
  failed.WALArchivedCount = -1;
  archived.FetchedAt = ok.FetchedAt;
  // The age is measured from FetchedAt, not from the clock at render time: 1700000000 - 1699999958
  // = 42. `ok` has no last archive time and gives NaN.
  archived.WALLastArchivedSeconds = 1700000000 - 42;
  const std::string out = render({{"ok", &noTags, &ok},
                                  {"failed", &noTags, &failed},
                                  {"archived", &noTags, &archived},
                                  {"new", &noTags, nullptr}});
  for (const auto* line : {"pg_exporter_last_scrape_error{server=\"ok\"} 0\n",
                           "pg_exporter_last_scrape_error{server=\"failed\"} 1\n",
                           "pg_stat_archiver_last_archive_age{server=\"ok\"} NaN\n",
                           "pg_stat_archiver_last_archive_age{server=\"archived\"} 42\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  // A null snapshot yields no sample, not even the error gauge.
  EXPECT_EQ(out.find("server=\"new\""), std::string::npos);
  EXPECT_EQ(out.find("pg_stat_archiver_last_archive_age{server=\"failed\"}"), std::string::npos);
}

}  // namespace
}  // namespace skerry::web
