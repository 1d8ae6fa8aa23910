#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace skerry::model {

// The progress views of the server, one kind of command each.
enum class ProgressKind { vacuum, cluster, createIndex, analyze, baseBackup, copy };

struct ProgressKindNames {
  ProgressKind kind;
  std::string_view name;   // in messages: "failed to get <name> progress"
  std::string_view label;  // the metrics' kind label
  std::string_view view;
};

// In the order in which the snapshot lists the commands.
inline constexpr std::array<ProgressKindNames, 6> progressKinds{{
    {ProgressKind::vacuum, "vacuum", "vacuum", "pg_stat_progress_vacuum"},
    {ProgressKind::cluster, "cluster", "cluster", "pg_stat_progress_cluster"},
    {ProgressKind::createIndex, "create index", "create_index", "pg_stat_progress_create_index"},
    {ProgressKind::analyze, "analyze", "analyze", "pg_stat_progress_analyze"},
    {ProgressKind::baseBackup, "base backup", "basebackup", "pg_stat_progress_basebackup"},
    {ProgressKind::copy, "copy", "copy", "pg_stat_progress_copy"},
}};

constexpr const ProgressKindNames& namesOf(ProgressKind kind) {
  return progressKinds[static_cast<size_t>(kind)];
}

}  // namespace skerry::model
