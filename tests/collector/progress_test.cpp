/*
 * Checks the progress texts shown for running maintenance commands, and the vacuum query that
 * feeds one of them. The status functions turn block counts into bytes with the block size, add
 * the share of the total, and leave out lines that don't apply to the command or the server
 * version. The expected texts are compared whole, so the order of lines and the final newline
 * count too. That newline is present everywhere except in the cluster status.
 */
#include "collector/progress.hpp"

#include <gtest/gtest.h>

#include <string>

namespace skerry::collector {
namespace {

TEST(vacuumStatus, linesPerVersion) {
  // With 8192-byte blocks, 1000 blocks are 8192000 bytes or 7.8 MiB, 250 are 1.95 MiB, shown as 2
  // MiB, and 100 are exactly 800 KiB. The percentages come from the counts, not from these rounded
  // sizes.
  const VacuumProgress p{.heapBlksTotal = 1000,
                         .heapBlksScanned = 250,
                         .heapBlksVacuumed = 100,
                         .indexVacuumCount = 1,
                         .indexesTotal = 3,
                         .indexesProcessed = 2,
                         .blockSize = 8192};
  const std::string heap =
      "heap scanned 2 MiB (25%) of 7.8 MiB\n"
      "heap vacuumed 800 KiB (10%) of 7.8 MiB\n"
      "index vacuum cycles 1\n";
  EXPECT_EQ(vacuumStatus(p, 160004), heap);
  // The same data gains a line from version 17 on, because earlier servers don't report index
  // counts and a "0 of 0" there would look like a reading.
  EXPECT_EQ(vacuumStatus(p, 170000), heap + "indexes processed 2 (66.7%) of 3\n");
}

TEST(vacuumStatus, emptyTable) {
  // No blocks: a zero part reads 0, a non-zero one ?.
  const VacuumProgress p{.heapBlksScanned = 3, .blockSize = 8192};
  EXPECT_EQ(vacuumStatus(p, 180000),
            "heap scanned 24 KiB (?%) of 0\n"
            "heap vacuumed 0 (0%) of 0\n"
            "index vacuum cycles 0\n"
            "indexes processed 0 (0%) of 0\n");
}

// Below 17 the two index columns become the constant 0 and are not dropped, so the result keeps
// its number and order of columns and one reader can serve both forms.
TEST(vacuumProgressSql, replacesIndexCountsBelow17) {
  const std::string_view old = vacuumProgressSql(160000);
  EXPECT_EQ(old.find("P.indexes_total"), std::string::npos);
  EXPECT_EQ(old.find("P.indexes_processed"), std::string::npos);
  EXPECT_NE(old.find("P.index_vacuum_count, 0, 0,"), std::string::npos);

  const std::string_view current = vacuumProgressSql(170000);
  EXPECT_NE(current.find("P.index_vacuum_count, P.indexes_total, P.indexes_processed,"),
            std::string::npos);
}

// An index named "-" or "" counts as none and loses the "on" part. Without a command the line
// starts with "table", and without a command and a table it disappears, even though an index is
// known.
TEST(clusterStatus, headLine) {
  struct Case {
    const char* index;
    const char* command;
    const char* table;
    const char* head;
  };
  const Case cases[] = {
      {"-", "VACUUM FULL", "public.t", "VACUUM FULL of public.t\n"},
      {"", "VACUUM FULL", "t", "VACUUM FULL of t\n"},
      {"t_pkey", "CLUSTER", "t", "CLUSTER of t on t_pkey\n"},
      {"t_pkey", "", "t", "table t on t_pkey\n"},
      {"-", "", "t", "table t\n"},
      {"t_pkey", "", "", ""},
  };
  for (const auto& c : cases) {
    ClusterProgress p{.clusterIndexName = c.index, .command = c.command};
    p.blockSize = 8192;
    EXPECT_EQ(clusterStatus(p, c.table), std::string(c.head) +
                                             "heap scanned 0 (0%) of 0\n"
                                             "heap tuples scanned 0\n"
                                             "heap tuples written 0\n"
                                             "index rebuilds 0")
        << c.index << "|" << c.command << "|" << c.table;
  }
}

// One of 8 blocks is 12.5%, and 8 * 8192 bytes make 64 KiB. The tuple counts have no total to
// compare with, so they stand without a share.
TEST(clusterStatus, counts) {
  const ClusterProgress p{.clusterIndexName = "t_pkey",
                          .command = "CLUSTER",
                          .heapTuplesScanned = 5000,
                          .heapTuplesWritten = 4990,
                          .heapBlksTotal = 8,
                          .heapBlksScanned = 1,
                          .indexRebuildCount = 2,
                          .blockSize = 8192};
  EXPECT_EQ(clusterStatus(p, "t"),
            "CLUSTER of t on t_pkey\n"
            "heap scanned 8 KiB (12.5%) of 64 KiB\n"
            "heap tuples scanned 5000\n"
            "heap tuples written 4990\n"
            "index rebuilds 2");
}

// Three parts are optional: the head line needs an index name other than "-", and the lines for
// lockers and partitions need a total above zero. The lines for blocks and tuples stay even at 0
// of 0.
TEST(createIndexStatus, optionalLines) {
  struct Case {
    CreateIndexProgress p;
    const char* text;
  };
  const Case cases[] = {
      // Before the index exists, without lockers and partitions.
      {{.indexName = "-",
        .command = "CREATE INDEX",
        .blocksTotal = 4,
        .blocksDone = 1,
        .tuplesTotal = 300,
        .tuplesDone = 100,
        .blockSize = 8192},
       "blocks done 8 KiB (25%) of 32 KiB\n"
       "tuples done 100 (33.3%) of 300\n"},
      {{.indexName = "t_v_idx",
        .command = "CREATE INDEX CONCURRENTLY",
        .lockersTotal = 1,
        .blockSize = 8192},
       "CREATE INDEX CONCURRENTLY of t_v_idx\n"
       "lockers to wait for 0 done (0%) of 1\n"
       "blocks done 0 (0%) of 0\n"
       "tuples done 0 (0%) of 0\n"},
      {{.indexName = "p_v_idx",
        .command = "REINDEX",
        .blocksTotal = 2,
        .blocksDone = 2,
        .partitionsTotal = 3,
        .partitionsDone = 1,
        .blockSize = 8192},
       "REINDEX of p_v_idx\n"
       "blocks done 16 KiB (100%) of 16 KiB\n"
       "tuples done 0 (0%) of 0\n"
       "partitions done 1 (33.3%) of 3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(createIndexStatus(c.p), c.text) << c.p.indexName;
}

// 24 of 222 blocks is 10.8%, and 222 * 8192 bytes are 1.73 MiB, shown as 1.7 MiB. The name of the
// current child table is optional in the same way as an index name: both "-" and "" drop its line,
// while the count of child tables remains.
TEST(analyzeStatus, childTableLine) {
  AnalyzeProgress p{.sampleBlksTotal = 222,
                    .sampleBlksScanned = 24,
                    .childTablesTotal = 2,
                    .childTableName = "ana_p1",
                    .blockSize = 8192};
  const std::string counts =
      "heap scanned 192 KiB (10.8%) of 1.7 MiB\n"
      "ext stats computed 0 (0%) of 0\n"
      "child tables scanned 0 (0%) of 2\n";
  EXPECT_EQ(analyzeStatus(p), counts + "current child table ana_p1\n");
  p.childTableName = "-";
  EXPECT_EQ(analyzeStatus(p), counts);
  p.childTableName = "";
  EXPECT_EQ(analyzeStatus(p), counts);
}

// A total of 0 here means that the size was not estimated, so both the share and the total are
// left out instead of showing "(?%) of 0". With an estimate, 1 of 4 MiB reads as 25%.
TEST(backupStatus, totalOnlyWhenEstimated) {
  EXPECT_EQ(backupStatus({.backupTotal = 0, .backupStreamed = 1536, .tablespacesTotal = 1}),
            "backup streamed 1.5 KiB\ntablespaces streamed 0 (0%) of 1\n");
  EXPECT_EQ(backupStatus({.backupTotal = 4 << 20,
                          .backupStreamed = 1 << 20,
                          .tablespacesTotal = 2,
                          .tablespacesStreamed = 1}),
            "backup streamed 1 MiB (25%) of 4 MiB\ntablespaces streamed 1 (50%) of 2\n");
}

// Unlike the backup text, this one keeps an unknown total: 15 bytes of 0 show as "(?%) of 0". The
// count of excluded tuples is printed even when it is zero.
TEST(copyStatus, unknownTotal) {
  EXPECT_EQ(copyStatus({.command = "COPY FROM",
                        .type = "PIPE",
                        .bytesProcessed = 15,
                        .bytesTotal = 0,
                        .tuplesProcessed = 3}),
            "COPY FROM\ntype PIPE\nbytes processed 15 bytes (?%) of 0\n"
            "tuples processed 3\ntuples excluded 0\n");
  EXPECT_EQ(copyStatus({.command = "COPY TO",
                        .type = "FILE",
                        .bytesProcessed = 2048,
                        .bytesTotal = 4096,
                        .tuplesProcessed = 10,
                        .tuplesExcluded = 2}),
            "COPY TO\ntype FILE\nbytes processed 2 KiB (50%) of 4 KiB\n"
            "tuples processed 10\ntuples excluded 2\n");
}

}  // namespace
}  // namespace skerry::collector
