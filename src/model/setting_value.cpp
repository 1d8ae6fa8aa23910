/*
 * Keeps one process-wide set of setting texts and returns references into it, so equal pairs share
 * one address. A lookup compares views and builds owned strings only for a new pair; nothing is
 * erased, which keeps earlier references valid.
 */
#include "model/setting_value.hpp"

#include <functional>
#include <mutex>
#include <set>
#include <tuple>

namespace skerry::model {

namespace {

struct byText {
  using is_transparent = void;
  static std::tuple<std::string_view, std::string_view> key(const settingText& t) {
    return {t.metricName, t.help};
  }
  static std::tuple<std::string_view, std::string_view> key(
      const std::tuple<std::string_view, std::string_view>& k) {
    return k;
  }
  // Compares metricName first, then help: the same name with another help text is a separate
  // entry.
  bool operator()(const auto& a, const auto& b) const { return key(a) < key(b); }
};

}  // namespace

const settingText& internSettingText(std::string_view metricName, std::string_view help) {
  // Collectors on every loop read their settings; a set's nodes never move.
  static std::mutex mtx;
  static std::set<settingText, byText> texts;
  std::lock_guard lock(mtx);
  const std::tuple<std::string_view, std::string_view> k{metricName, help};
  auto it = texts.find(k);
  if (it == texts.end()) it = texts.insert({std::string(metricName), std::string(help)}).first;
  return *it;
}

}  // namespace skerry::model
