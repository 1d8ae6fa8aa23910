#include "collector/settings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "collector/collector.hpp"
#include "model/server_data.hpp"

namespace skerry::collector {

namespace {

constexpr std::string_view settingsSql = R"sql(
	SELECT  name, setting, COALESCE(unit, ''), vartype, short_desc
	FROM    pg_settings
	WHERE   vartype IN ('bool', 'integer', 'real')
	ORDER BY name)sql";

struct BaseUnit {
  std::string_view unit;
  double factor;
  std::string_view suffix;
  std::string_view note;
};

constexpr std::string_view bytesNote = " [Units converted to bytes.]";
constexpr std::string_view secondsNote = " [Units converted to seconds.]";

constexpr std::array<BaseUnit, 11> baseUnits{{
    {"B", 1, "_bytes", bytesNote},
    {"kB", 1024, "_bytes", bytesNote},
    {"MB", 1024.0 * 1024, "_bytes", bytesNote},
    {"GB", 1024.0 * 1024 * 1024, "_bytes", bytesNote},
    {"TB", 1024.0 * 1024 * 1024 * 1024, "_bytes", bytesNote},
    {"us", 1e-6, "_seconds", secondsNote},
    {"ms", 1e-3, "_seconds", secondsNote},
    {"s", 1, "_seconds", secondsNote},
    {"min", 60, "_seconds", secondsNote},
    {"h", 3600, "_seconds", secondsNote},
    {"d", 86400, "_seconds", secondsNote},
}};

std::optional<double> numberOf(std::string_view text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// A unit may carry a multiplier, as "8kB" (one block) or "16MB" does.
std::optional<std::pair<double, const BaseUnit*>> unitOf(std::string_view unit) {
  size_t digits = 0;
  while (digits < unit.size() && unit[digits] >= '0' && unit[digits] <= '9') ++digits;
  const double multiplier = digits == 0 ? 1 : numberOf(unit.substr(0, digits)).value_or(1);
  for (const auto& u : baseUnits) {
    if (u.unit == unit.substr(digits)) return std::pair(multiplier * u.factor, &u);
  }
  return std::nullopt;
}

// Metric names take letters, digits and underscores only; a customised
// option is named "extension.name".
std::string metricNameOf(std::string_view name, std::string_view suffix) {
  std::string out = "pg_settings_";
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += plain ? c : '_';
  }
  out += suffix;
  return out;
}

// The server's description becomes a HELP line, written as it is: a
// backslash or a line break in it is escaped here, so that it cannot end
// the line early.
std::string helpOf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Result<model::settingValue> readSetting(const pg::Row& row, bool& usable) {
  std::string name, setting, unit, vartype, shortDesc;
  if (auto st = row.scan(name, setting, unit, vartype, shortDesc); !st) {
    return std::unexpected(std::move(st.error()));
  }
  auto value = settingValueOf(name, setting, unit, vartype, shortDesc);
  usable = value.has_value();
  return value.value_or(model::settingValue{});
}

}  // namespace

std::optional<model::settingValue> settingValueOf(std::string_view name, std::string_view setting,
                                                  std::string_view unit, std::string_view vartype,
                                                  std::string_view shortDesc) {
  model::settingValue out;
  if (vartype == "bool") {
    if (setting != "on" && setting != "off") return std::nullopt;
    out.value = setting == "on" ? 1 : 0;
    out.text = &model::internSettingText(metricNameOf(name, ""), helpOf(shortDesc));
    return out;
  }
  if (vartype != "integer" && vartype != "real") return std::nullopt;
  // Prometheus's lint rejects "_summary_" in any name but a summary's, so
  // such a setting (wal_summary_keep_time) is left out rather than renamed.
  if (name.find("_summary_") != std::string_view::npos) return std::nullopt;
  const auto number = numberOf(setting);
  if (!number) return std::nullopt;
  out.value = *number;
  const auto converted = unit.empty() ? std::nullopt : unitOf(unit);
  if (!converted) {
    out.text = &model::internSettingText(metricNameOf(name, ""), helpOf(shortDesc));
    return out;
  }
  if (*number != -1) out.value = *number * converted->first;
  out.text = &model::internSettingText(metricNameOf(name, converted->second->suffix),
                                       helpOf(shortDesc) + std::string(converted->second->note));
  return out;
}

asio::awaitable<Status> collector::fillSettings(model::serverData& d) {
  // Settings change only when the server loads its configuration, so they
  // are read once per connection and again after each reload.
  if (settings_ && (d.ConfLoadTime == 0 || settingsLoadedAt_ == d.ConfLoadTime)) {
    d.Settings = settings_;
    co_return Status{};
  }
  const auto r = co_await queryOnce(settingsSql);
  std::vector<model::settingValue> list;
  const Status read = r.forEachRow([&](const pg::Row& row) -> Status {
    bool usable = false;
    auto value = readSetting(row, usable);
    if (!value) return std::unexpected(std::move(value.error()));
    if (usable) list.push_back(std::move(*value));
    return {};
  });
  if (!read) {
    d.Settings = settings_;
    co_return fail("failed to query pg_settings: " + read.error().message);
  }
  // Sorted by metric name, which the scrape merges servers by; two options
  // that come to the same name would be one series twice, so one is kept.
  std::ranges::sort(list, {}, &model::settingValue::metricName);
  const auto [from, to] = std::ranges::unique(list, {}, &model::settingValue::metricName);
  list.erase(from, to);
  // Kept until the server reloads its configuration: no room to grow.
  list.shrink_to_fit();
  settings_ = std::make_shared<const std::vector<model::settingValue>>(std::move(list));
  settingsLoadedAt_ = d.ConfLoadTime;
  d.Settings = settings_;
  co_return Status{};
}

}  // namespace skerry::collector
