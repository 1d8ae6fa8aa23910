#include "ts/store.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace skerry::ts {
namespace {

// Which bytes may start an ID and which may follow, indexed by the byte.
struct idChars {
  bool start[256] = {};
  bool next[256] = {};

  constexpr idChars() {
    for (int c = 'a'; c <= 'z'; ++c) start[c] = next[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) start[c] = next[c] = true;
    for (int c = '0'; c <= '9'; ++c) next[c] = true;
    start['_'] = next['_'] = true;
    next['-'] = next['.'] = true;
  }
};
constexpr idChars idTable;

}  // namespace

// Checked by hand rather than by a regular expression, which would cost more than the append.
bool validSeriesID(std::string_view id) {
  if (id.empty() || id.size() > 65 || !idTable.start[static_cast<unsigned char>(id[0])]) {
    return false;
  }
  return std::all_of(id.begin() + 1, id.end(),
                     [](char c) { return idTable.next[static_cast<unsigned char>(c)]; });
}

Series* Store::find(std::string_view id) const {
  for (const auto& [name, series] : m_) {
    if (name == id) return series.get();
  }
  return nullptr;
}

// Only valid IDs enter the list, so an ID that is found needs no check of its own.
Status Store::Add(std::string_view id, Clock::time_point t, double v) {
  Series* series = find(id);
  if (series == nullptr) {
    if (!validSeriesID(id)) return fail("bad series ID");
    series = m_.emplace_back(std::string(id), std::make_unique<Series>()).second.get();
  }
  return series->Add(t, v);
}

Result<double> Store::QueryGrowth(std::string_view id, Clock::time_point from,
                                  Clock::time_point to) const {
  const Series* series = find(id);
  if (series != nullptr) return series->QueryGrowth(from, to);
  if (!validSeriesID(id)) return fail("bad series ID");
  // A valid ID has nothing to escape, so quoting it is only the quotes.
  return fail(fmt::format("no such series \"{}\"", id), ErrorKind::noSuchSeries);
}

void Store::Expire(Clock::time_point now) {
  for (auto& [id, series] : m_) series->Expire(now);
}

}  // namespace skerry::ts
