#pragma once

#include <functional>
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

// A stored snapshot as its JSON document, made once when it is stored, and
// its compressed forms, made once by the first request that asks for one
// and kept with it: every request for the snapshot sends these bytes.
class EncodedSnapshot {
 public:
  enum Packing { gzip, deflate };
  // Makes a compressed form of the document; nullopt when it cannot.
  using Packer = std::function<std::optional<std::string>(Packing, std::string_view)>;

  explicit EncodedSnapshot(std::string json) : json_(std::move(json)) {}
  // The document with a trailing newline, as the API serves it.
  const std::string& json() const { return json_; }
  // The compressed form, made by `pack` on the first call; nullptr when
  // that failed. Any thread.
  const std::string* packed(Packing p, const Packer& pack) const;

 private:
  std::string json_;
  mutable std::once_flag once_[2];
  mutable std::optional<std::string> packed_[2];
};

// The latest snapshot of every server. A stored snapshot is immutable, so
// readers share it through the pointer instead of copying it; storing swaps
// the pointer under the lock, which is never held while a snapshot is read.
class SnapshotTable {
 public:
  // Encodes the snapshot to JSON before it takes the lock.
  void set(std::string_view name, std::shared_ptr<const serverData> snapshot);
  std::shared_ptr<const serverData> get(std::string_view name) const;
  // The stored snapshot's document; nullptr when there is no snapshot, or
  // when it could not be encoded (the JSON writer refused a value).
  std::shared_ptr<const EncodedSnapshot> getEncoded(std::string_view name) const;
  // Forgets the server's snapshot (a server no longer configured).
  void erase(std::string_view name);
  // All names, in no particular order; nullopt when the table is empty.
  std::optional<std::vector<std::string>> names() const;

 private:
  struct Stored {
    std::shared_ptr<const serverData> data;
    std::shared_ptr<const EncodedSnapshot> encoded;
  };
  mutable std::mutex mu_;
  std::map<std::string, Stored, std::less<>> entries_;
};

}  // namespace skerry::model
