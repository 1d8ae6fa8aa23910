#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace skerry::collector {

// The columns of each progress view that feed its status text, as the
// kind's query delivers them. Block counts are turned into sizes with
// `blockSize`; byte counts are already bytes.

struct VacuumProgress {
  int64_t heapBlksTotal = 0;
  int64_t heapBlksScanned = 0;
  int64_t heapBlksVacuumed = 0;
  int64_t indexVacuumCount = 0;
  int64_t indexesTotal = 0;
  int64_t indexesProcessed = 0;
  int64_t blockSize = 0;
};

struct ClusterProgress {
  std::string clusterIndexName;  // "-" while no index is known
  std::string command;
  int64_t heapTuplesScanned = 0;
  int64_t heapTuplesWritten = 0;
  int64_t heapBlksTotal = 0;
  int64_t heapBlksScanned = 0;
  int64_t indexRebuildCount = 0;
  int64_t blockSize = 0;
};

struct CreateIndexProgress {
  std::string indexName;  // "-" while the index does not exist yet
  std::string command;
  int64_t lockersTotal = 0;
  int64_t lockersDone = 0;
  int64_t blocksTotal = 0;
  int64_t blocksDone = 0;
  int64_t tuplesTotal = 0;
  int64_t tuplesDone = 0;
  int64_t partitionsTotal = 0;
  int64_t partitionsDone = 0;
  int64_t blockSize = 0;
};

struct AnalyzeProgress {
  int64_t sampleBlksTotal = 0;
  int64_t sampleBlksScanned = 0;
  int64_t extStatsTotal = 0;
  int64_t extStatsComputed = 0;
  int64_t childTablesTotal = 0;
  int64_t childTablesDone = 0;
  std::string childTableName;  // "-" or empty when no child is scanned
  int64_t blockSize = 0;
};

struct BackupProgress {
  int64_t backupTotal = 0;  // 0 when the server did not estimate it
  int64_t backupStreamed = 0;
  int64_t tablespacesTotal = 0;
  int64_t tablespacesStreamed = 0;
};

struct CopyProgress {
  std::string command;
  std::string type;
  int64_t bytesProcessed = 0;
  int64_t bytesTotal = 0;
  int64_t tuplesProcessed = 0;
  int64_t tuplesExcluded = 0;
};

// The multi-line status text of each kind. The index line of a vacuum
// exists from version 170000 on; a cluster's head line names `table`.
std::string vacuumStatus(const VacuumProgress& p, int64_t versionNum);
std::string clusterStatus(const ClusterProgress& p, std::string_view table);
std::string createIndexStatus(const CreateIndexProgress& p);
std::string analyzeStatus(const AnalyzeProgress& p);
std::string backupStatus(const BackupProgress& p);
std::string copyStatus(const CopyProgress& p);

// The vacuum query for a server version: before 170000 the view has no
// index counts, which then read as 0.
std::string_view vacuumProgressSql(int64_t versionNum);

}  // namespace skerry::collector
