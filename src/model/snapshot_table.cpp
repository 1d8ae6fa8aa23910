#include "model/snapshot_table.hpp"

namespace skerry::model {

void SnapshotTable::set(std::string_view name, std::shared_ptr<const serverData> snapshot) {
  std::shared_ptr<const serverData> old;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = entries_.try_emplace(std::string(name));
    old = std::exchange(it->second, std::move(snapshot));
  }
  // The replaced snapshot may be the last reference; free it outside the lock.
}

std::shared_ptr<const serverData> SnapshotTable::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

std::optional<std::vector<std::string>> SnapshotTable::names() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    if (entries_.empty()) return std::nullopt;
    out.reserve(entries_.size());
    for (const auto& [name, snapshot] : entries_) out.push_back(name);
  }
  return out;
}

}  // namespace skerry::model
