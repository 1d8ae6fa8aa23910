/*
 * Keeps a mutex-guarded map from server name to history, in which an entry lasts as long as the
 * Registration that stored it, unless another replaces it. Moving a Registration hands over the
 * duty to remove the entry; destroying or assigning over it removes the entry. Readers get copies,
 * whose shared pointers keep a history alive after its entry has gone.
 */
#include "ts/history_table.hpp"

#include <utility>

namespace skerry::ts {

HistoryTable::Registration::Registration(HistoryTable& table, std::string name, Entry entry)
    : table_(&table), name_(std::move(name)), history_(entry.history.get()) {
  table.set(name_, std::move(entry));
}

HistoryTable::Registration::Registration(Registration&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      name_(std::move(other.name_)),
      history_(std::exchange(other.history_, nullptr)) {}

HistoryTable::Registration& HistoryTable::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::exchange(other.table_, nullptr);
    name_ = std::move(other.name_);
    history_ = std::exchange(other.history_, nullptr);
  }
  return *this;
}

HistoryTable::Registration::~Registration() {
  release();
}

void HistoryTable::Registration::release() {
  if (table_ != nullptr) table_->erase(name_, history_);
  table_ = nullptr;
}

HistoryTable::Entry HistoryTable::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(name);
  return it == entries_.end() ? Entry{} : it->second;
}

std::vector<std::pair<std::string, HistoryTable::Entry>> HistoryTable::all() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void HistoryTable::set(const std::string& name, Entry entry) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(name, std::move(entry));
}

void HistoryTable::erase(const std::string& name, const History* history) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(name);
  // A name may be registered again before its old registration ends. If A stored history 1 and B
  // replaced it with history 2, A's release finds 2 here and leaves B's entry alone.
  if (it != entries_.end() && it->second.history.get() == history) entries_.erase(it);
}

}  // namespace skerry::ts
