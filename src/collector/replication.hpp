#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/server_data.hpp"

namespace skerry::collector {

// Whether a WAL sender's command, as pg_stat_activity shows it, starts
// logical replication.
bool isLogReg(std::string_view command);

// The upstream of a WAL receiver as shown to operators: the host, with a
// socket directory read as "(unix)", and ":port" when the port is known.
std::string senderText(std::string_view host, int64_t port);

// A slot's WAL status with the reason of its invalidation appended.
std::string walStatusText(std::string_view status, std::string_view reason);

// Physical before logical before empty entries; within one kind, senders by
// client, then slots without a sender by name.
void sortWSRS(std::vector<model::wsrsInfo>& list);

// The version-dependent query texts of the replication section.
std::string_view conflictsQuery(int64_t versionNum);
std::string_view senderSlotQuery(int64_t versionNum);
// Empty below version 15, which has no subscription statistics.
std::string_view subscriberQuery(int64_t versionNum);

}  // namespace skerry::collector
