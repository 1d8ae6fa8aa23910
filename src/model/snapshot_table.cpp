/*
 * Pairs each server's snapshot with its JSON document and hands both out as shared pointers. A
 * reader copies a pointer under the mutex and keeps its object alive even if a later set or erase
 * drops the entry. Compression runs on the encoded object itself, outside the table's lock.
 */
#include "model/snapshot_table.hpp"

#include "json/writer.hpp"
#include "model/server_data.hpp"

namespace skerry::model {

const std::string* EncodedSnapshot::packed(Packing p, const Packer& pack) const {
  // Concurrent callers for the same packing wait here for one result. A nullopt counts as done and
  // is not retried; an exception from pack leaves the flag unset, so the next call tries again.
  std::call_once(once_[p], [&] { packed_[p] = pack(p, json_); });
  return packed_[p] ? &*packed_[p] : nullptr;
}

void SnapshotTable::set(std::string_view name, std::shared_ptr<const serverData> snapshot) {
  std::shared_ptr<const EncodedSnapshot> encoded;
  // A null snapshot still gets an entry, with both pointers null, so names() lists it.
  if (snapshot) {
    std::string out;
    out.reserve(4096);
    json::Writer w(out);
    writeJson(w, *snapshot);
    if (w.ok()) {
      out += '\n';
      // Held until the next cycle, one per server: without the room left from writing it.
      out.shrink_to_fit();
      encoded = std::make_shared<const EncodedSnapshot>(std::move(out));
    }
  }
  Stored old;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = entries_.try_emplace(std::string(name));
    old = std::exchange(it->second, Stored{std::move(snapshot), std::move(encoded)});
  }
  // The replaced snapshot may be the last reference; free it outside the lock.
}

std::shared_ptr<const serverData> SnapshotTable::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.data;
}

std::shared_ptr<const EncodedSnapshot> SnapshotTable::getEncoded(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.encoded;
}

void SnapshotTable::erase(std::string_view name) {
  Stored old;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(name);
    if (it == entries_.end()) return;
    // Moved out first, since erasing the node would otherwise destroy the snapshot under the lock.
    old = std::move(it->second);
    entries_.erase(it);
  }
  // The snapshot is released here, outside the lock.
}

std::optional<std::vector<std::string>> SnapshotTable::names() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    if (entries_.empty()) return std::nullopt;
    out.reserve(entries_.size());
    for (const auto& [name, stored] : entries_) out.push_back(name);
  }
  return out;
}

}  // namespace skerry::model
