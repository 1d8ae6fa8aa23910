/*
 * Checks how the SQL text is chosen by the server's version number, without a server. The first
 * test covers the selection rule on small tables of its own; the others call the real query
 * functions. A sweep over version numbers finds where each text changes, a table of names checks
 * what the text holds at chosen versions, and the last test covers versions that get no text. A
 * query with a new variant needs its version in `statements`.
 */
#include "collector/variants.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "collector/databases.hpp"
#include "collector/growth.hpp"
#include "collector/progress.hpp"
#include "collector/replication.hpp"

namespace skerry::collector {
namespace {

TEST(pick, takesTheHighestVariantNotAboveTheVersion) {
  constexpr Variant ascending[] = {{0, "a"}, {150000, "b"}, {170000, "c"}};
  // The order of a table must not matter: for 169999 the first entry that fits here is "a", but
  // "b" is the highest one and has to win.
  constexpr Variant shuffled[] = {{170000, "c"}, {0, "a"}, {150000, "b"}};
  // With no entry for version 0, a server below 150000 gets an empty text, not the nearest
  // variant: 149999 gives "" and 150000 gives "b".
  constexpr Variant fromVersion15[] = {{150000, "b"}};
  const struct {
    int64_t version;
    std::string_view sql;
    std::string_view fromVersion15;
  } cases[] = {
      {0, "a", ""},       {149999, "a", ""},  {150000, "b", "b"},
      {169999, "b", "b"}, {170000, "c", "b"}, {999999, "c", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(pick(ascending, c.version), c.sql);
    EXPECT_EQ(pick(shuffled, c.version), c.sql);
    EXPECT_EQ(pick(fromVersion15, c.version), c.fromVersion15);
  }
  // An empty table gives an empty text for any version.
  EXPECT_EQ(pick({}, 180000), "");
}

// Every statement whose text depends on the server version, with the
// versions at which a new text takes over.
struct Statement {
  const char* name;
  std::string_view (*of)(int64_t versionNum);
  // In ascending order, because the sweep below collects its changes that way and the two lists
  // are compared whole.
  std::vector<int64_t> changesAt;
};

const Statement statements[] = {
    {"conflicts", conflictsQuery, {160000}},
    {"senderSlot", senderSlotQuery, {170000}},
    {"subscriber", subscriberQuery, {150000, 160000, 180000}},
    {"vacuumProgress", vacuumProgressSql, {170000}},
    {"bgwriter", bgwriterQuery, {170000}},
    {"checkpointer", checkpointerQuery, {170000}},
    {"databaseStats", databaseStatsQuery, {140000, 160000}},
};

TEST(queryVariants, changeExactlyAtTheirVersions) {
  for (const auto& s : statements) {
    SCOPED_TRACE(s.name);
    std::vector<int64_t> changes;
    // Compares the text of each version with that of the one before, so a change at 160000 shows
    // as a difference between 159999 and 160000. The sweep ends at 199999; a variant for 200000 or
    // later needs a higher limit.
    for (int64_t v = 120001; v < 200000; ++v) {
      if (s.of(v) != s.of(v - 1)) changes.push_back(v);
    }
    EXPECT_EQ(changes, s.changesAt);
    // The sweep starts from 120000, so this ties the text for version 0 to the one it began with.
    EXPECT_EQ(s.of(120000), s.of(0));
  }
}

// What each variant names that the others do not, at the first version
// that gets it: a column or view that only those servers have, or the
// stand-in for one that older servers lack.
TEST(queryVariants, eachNamesWhatItsServersHave) {
  const struct {
    std::string_view (*of)(int64_t);
    int64_t version;
    // Matched as plain substrings, line breaks and spaces included: "SUM(confl_deadlock)\nFROM"
    // also proves that this is the last column. Reformatting a query can therefore break a row.
    std::vector<std::string_view> names;
    std::vector<std::string_view> lacks;
  } cases[] = {
      {conflictsQuery, 140000, {"SUM(confl_deadlock)\nFROM"}, {"confl_active_logicalslot"}},
      {conflictsQuery, 160000, {"SUM(confl_active_logicalslot)"}, {}},
      {senderSlotQuery,
       140000,
       {"NULL AS inactive_since,\n    '',", "RS.database"},
       {"RS.inactive_since", "invalidation_reason"}},
      {senderSlotQuery, 170000, {"now()-RS.inactive_since", "RS.invalidation_reason"}, {}},
      {subscriberQuery,
       150000,
       {"WHERE S.relid IS NULL", "apply_error_count, -1,"},
       {"leader_pid", "confl_"}},
      {subscriberQuery,
       160000,
       {"WHERE S.leader_pid IS NULL", "apply_error_count, -1,"},
       {"confl_"}},
      {subscriberQuery, 180000, {"SS.confl_multiple_unique_conflicts"}, {"-1"}},
      {vacuumProgressSql, 140000, {"P.index_vacuum_count, 0, 0,"}, {"indexes_total"}},
      {vacuumProgressSql, 170000, {"P.indexes_total, P.indexes_processed"}, {}},
      {bgwriterQuery,
       140000,
       {"checkpoints_timed", "buffers_checkpoint", "buffers_backend_fsync", "pg_stat_bgwriter"},
       {}},
      {bgwriterQuery,
       170000,
       {"buffers_clean", "maxwritten_clean", "buffers_alloc", "pg_stat_bgwriter"},
       {"checkpoint", "buffers_backend"}},
      {checkpointerQuery,
       170000,
       {"pg_stat_checkpointer", "restartpoints_timed", "restartpoints_done", "buffers_written"},
       {}},
      {databaseStatsQuery, 0, {"NULL::bigint", "S.checksum_failures"}, {"sessions"}},
      {databaseStatsQuery,
       140000,
       {"S.sessions_killed", "S.idle_in_transaction_time", "C.confl_deadlock, NULL::bigint"},
       {"confl_active_logicalslot"}},
      {databaseStatsQuery, 160000, {"C.confl_deadlock, C.confl_active_logicalslot"}, {"NULL::"}},
  };
  for (const auto& c : cases) {
    const std::string_view text = c.of(c.version);
    SCOPED_TRACE(text);
    for (const auto name : c.names) EXPECT_NE(text.find(name), std::string_view::npos) << name;
    for (const auto name : c.lacks) EXPECT_EQ(text.find(name), std::string_view::npos) << name;
  }
}

TEST(queryVariants, serversWithoutTheViewGetNoStatement) {
  // Both versions are one below the first that has a statement, 150000 and 170000.
  EXPECT_EQ(subscriberQuery(149999), "");
  EXPECT_EQ(checkpointerQuery(169999), "");
}

}  // namespace
}  // namespace skerry::collector
