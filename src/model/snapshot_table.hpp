#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skerry::model {

struct serverData;

// The latest snapshot of every server. A stored snapshot is immutable, so
// readers share it through the pointer instead of copying it; storing swaps
// the pointer under the lock, which is never held while a snapshot is read.
class SnapshotTable {
 public:
  void set(std::string_view name, std::shared_ptr<const serverData> snapshot);
  std::shared_ptr<const serverData> get(std::string_view name) const;
  // All names, in no particular order; nullopt when the table is empty.
  std::optional<std::vector<std::string>> names() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const serverData>, std::less<>> entries_;
};

}  // namespace skerry::model
