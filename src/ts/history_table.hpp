#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ts/history.hpp"

namespace skerry::ts {

// The histories of the running collectors by server name, for the web side.
// A collector owns its history and registers it for its own life: the
// history of a server that is no longer collected goes with its collector.
class HistoryTable {
 public:
  struct Entry {
    std::shared_ptr<const History> history;
    std::chrono::seconds refresh;  // the server's refresh, at least a second
  };

  // Removes the entry it made when it ends, unless another has replaced it.
  class Registration {
   public:
    Registration() = default;
    Registration(HistoryTable& table, std::string name, Entry entry);
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    void release();

    HistoryTable* table_ = nullptr;
    std::string name_;
    const History* history_ = nullptr;
  };

  // Any thread.
  Entry get(std::string_view name) const;
  // Every entry, in name order.
  std::vector<std::pair<std::string, Entry>> all() const;

 private:
  friend class Registration;
  void set(const std::string& name, Entry entry);
  void erase(const std::string& name, const History* history);

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace skerry::ts
