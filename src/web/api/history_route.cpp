#include "web/api/history_route.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <span>

#include "log/limiter.hpp"
#include "log/log.hpp"
#include "shell/config.hpp"
#include "ts/history.hpp"
#include "ts/history_table.hpp"
#include "web/api/api.hpp"
#include "web/api/history_query.hpp"
#include "web/http/real_ip.hpp"

namespace skerry::web {

namespace {

using Clock = std::chrono::system_clock;

// A fleet reply holds at most this many values: 300 servers, three series,
// a day at a 10 s step is about 8 million; more is a step chosen too small.
constexpr std::size_t maxFleetValues = 10'000'000;

std::int64_t unixSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The buckets from `lower` to now, each `step` seconds, starting at a
// multiple of step.
ts::HistoryWindow windowFrom(std::int64_t lower, std::int64_t now, std::uint32_t step) {
  lower = std::clamp<std::int64_t>(lower, 0, now);
  const std::int64_t first = lower / step * step;
  const std::int64_t count = (now / step * step - first) / step + 1;
  return {static_cast<std::uint32_t>(first), step, static_cast<std::uint32_t>(count)};
}

// The lower end that a request reads from: its since, else the oldest point
// kept; never before the longest range the histories keep.
std::optional<std::int64_t> lowerEnd(const HistoryQuery& q, std::optional<std::uint32_t> oldest,
                                     std::int64_t now, std::chrono::seconds range) {
  std::optional<std::int64_t> lower = q.since;
  if (!lower && oldest) lower = *oldest;
  if (!lower) return std::nullopt;
  return std::max(*lower, now - range.count());
}

std::vector<std::size_t> allSeries() {
  std::vector<std::size_t> all(ts::historySeriesCount);
  std::iota(all.begin(), all.end(), std::size_t{0});
  return all;
}

// Reads the columns of one history into values (count values per column).
void readColumns(const ts::History& h, const ts::HistoryWindow& w,
                 const std::vector<std::size_t>& series, std::vector<double>& values) {
  values.resize(series.size() * w.count);
  std::vector<ts::HistoryColumn> columns;
  columns.reserve(series.size());
  for (std::size_t i = 0; i < series.size(); ++i) {
    columns.push_back({series[i], ts::historySeries[series[i]].kind,
                       std::span<double>(values).subspan(i * w.count, w.count)});
  }
  h.Read(w, columns);
}

// Whether the last bucket, the one still filling, has a value in any column.
bool lastBucketFilled(const std::vector<double>& values, std::uint32_t count) {
  for (std::size_t at = count - 1; at < values.size(); at += count) {
    if (!std::isnan(values[at])) return true;
  }
  return false;
}

void writeSeries(json::Writer& w, const std::vector<std::size_t>& series) {
  w.key("series").beginArray();
  for (const std::size_t i : series) {
    const auto& s = ts::historySeries[i];
    w.beginObject();
    w.key("name").string(s.name);
    w.key("unit").string(s.unit);
    w.key("kind").string(s.kind == ts::SeriesKind::counter ? "counter" : "gauge");
    w.endObject();
  }
  w.endArray();
}

// The bucket times as a JSON array, into scratch.
void writeTimes(json::Writer& w, const ts::HistoryWindow& win, std::uint32_t count,
                std::string& scratch) {
  scratch.assign(1, '[');
  char buf[24];
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i > 0) scratch += ',';
    const std::int64_t t = std::int64_t{win.first} + std::int64_t{i} * win.step;
    scratch.append(buf, std::to_chars(buf, buf + sizeof buf, t).ptr);
  }
  scratch += ']';
  w.raw(scratch);
}

// Appends v in thousandths when it is an exact number of them, as most rates and all counts are
// (digits, then up to three decimals); otherwise in the shortest form that reads back the same.
void appendNumber(std::string& out, double v) {
  char buf[32];
  const double scaled = v * 1000;
  if (std::fabs(scaled) < 0x1p53) {
    const double rounded = std::round(scaled);
    if (rounded / 1000 == v) {
      const auto milli = static_cast<std::int64_t>(rounded);
      const std::uint64_t magnitude =
          milli < 0 ? 0 - static_cast<std::uint64_t>(milli) : static_cast<std::uint64_t>(milli);
      if (milli < 0) out += '-';
      out.append(buf, static_cast<std::size_t>(
                          std::to_chars(buf, buf + sizeof buf, magnitude / 1000).ptr - buf));
      if (unsigned frac = static_cast<unsigned>(magnitude % 1000); frac != 0) {
        char digits[4] = {'.', static_cast<char>('0' + frac / 100),
                          static_cast<char>('0' + frac / 10 % 10),
                          static_cast<char>('0' + frac % 10)};
        std::size_t n = 4;
        while (digits[n - 1] == '0') --n;
        out.append(digits, n);
      }
      return;
    }
  }
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// The columns, count values each of the `stride` read per column, null where unknown. Written as
// text here rather than value by value through the writer: a reply holds up to millions of
// numbers, and the writer's general form took four fifths of the reply's time.
void writeColumns(json::Writer& w, const std::vector<double>& values, std::size_t columns,
                  std::uint32_t stride, std::uint32_t count, std::string& scratch) {
  for (std::size_t c = 0; c < columns; ++c) {
    scratch.assign(1, '[');
    for (std::uint32_t i = 0; i < count; ++i) {
      if (i > 0) scratch += ',';
      const double v = values[c * stride + i];
      if (std::isfinite(v)) {
        appendNumber(scratch, v);
      } else {
        scratch += "null";
      }
    }
    scratch += ']';
    w.raw(scratch);
  }
}

Response refused(const Request& req, const HistoryQueryError& e) {
  log::clientWarn("http: bad history request", {"error", log::ClientText(e.text)},
                  {"ip", clientIP(req)});
  return textReply(e.status, e.text);
}

}  // namespace

Response handleServerHistory(const Request& req, const ts::HistoryTable& table,
                             Clock::time_point nowAt) {
  const std::string_view name = req.pathValue("name");
  const auto entry = table.get(name);
  if (!entry.history) {
    log::clientError("http: no history for server", {"server", log::ClientText(name)},
                     {"ip", clientIP(req)});
    return notFound();
  }
  const std::int64_t now = unixSeconds(nowAt);
  auto q = parseHistoryQuery(req.msg->target(), now);
  if (!q) return refused(req, q.error());
  const auto series = q->series.empty() ? allSeries() : q->series;
  const auto step = q->step.value_or(
      static_cast<std::uint32_t>(std::min<std::int64_t>(entry.refresh.count(), maxHistoryStep)));
  const auto& h = *entry.history;
  const auto lower = lowerEnd(*q, h.oldest(), now, h.range());
  ts::HistoryWindow win;
  std::vector<double> values;
  std::uint32_t count = 0;
  if (lower) {
    win = windowFrom(*lower, now, step);
    readColumns(h, win, series, values);
    count = win.count;
    if (count > 0 && !lastBucketFilled(values, count)) --count;
  }
  const std::size_t expected = 256 + 64 * series.size() + (12 + 6 * series.size()) * count;
  return jsonReply(
      req,
      [&](json::Writer& w) {
        w.beginObject();
        w.key("server").string(name);
        w.key("step").integer(step);
        writeSeries(w, series);
        std::string scratch;
        w.key("data").beginArray();
        writeTimes(w, win, count, scratch);
        writeColumns(w, values, series.size(), win.count, count, scratch);
        w.endArray();
        w.endObject();
      },
      expected);
}

Response handleFleetHistory(const Request& req, const ts::HistoryTable& table,
                            const ServerTagMap& tags, Clock::time_point nowAt) {
  const std::int64_t now = unixSeconds(nowAt);
  auto q = parseHistoryQuery(req.msg->target(), now);
  if (!q) return refused(req, q.error());
  if (q->series.empty()) return refused(req, {http::status::bad_request, "series is missing"});

  auto entries = table.all();
  if (q->tag) {
    std::erase_if(entries, [&](const auto& e) {
      const auto it = tags.find(e.first);
      return it == tags.end() || std::ranges::find(it->second, *q->tag) == it->second.end();
    });
  }
  // One time column for all: the step is the longest refresh, so that every
  // server has a point in each bucket, and the range the longest kept.
  std::uint32_t step = 1;
  std::chrono::seconds range{0};
  std::optional<std::uint32_t> oldest;
  for (const auto& [name, e] : entries) {
    step = std::max(step, static_cast<std::uint32_t>(
                              std::min<std::int64_t>(e.refresh.count(), maxHistoryStep)));
    range = std::max(range, e.history->range());
    if (const auto t = e.history->oldest()) oldest = std::min(oldest.value_or(*t), *t);
  }
  if (q->step) step = *q->step;
  const auto lower = lowerEnd(*q, oldest, now, range);
  ts::HistoryWindow win;
  if (lower) win = windowFrom(*lower, now, step);
  if (std::size_t{win.count} * q->series.size() * entries.size() > maxFleetValues) {
    return refused(req, {http::status::bad_request, "too many points, ask for a larger step"});
  }

  // The bucket still filling is left out while no server has a point in it.
  const std::uint32_t lastStart = win.count > 0 ? win.first + (win.count - 1) * win.step : 0;
  const bool lastFilled = std::ranges::any_of(entries, [&](const auto& e) {
    const auto newest = e.second.history->newest();
    return newest && *newest >= lastStart;
  });
  const std::uint32_t count = win.count > 0 && !lastFilled ? win.count - 1 : win.count;
  // About six bytes a value, so that the text grows into its block once.
  const std::size_t expected = 64 + 16 * entries.size() + 12 * std::size_t{count} +
                               6 * std::size_t{count} * q->series.size() * entries.size();
  return jsonReply(
      req,
      [&](json::Writer& w) {
        w.beginObject();
        w.key("step").integer(step);
        writeSeries(w, q->series);
        std::string scratch;
        w.key("time");
        writeTimes(w, win, count, scratch);
        w.key("servers").beginArray();
        // One server at a time through one buffer: the fleet's columns together took megabytes.
        std::vector<double> values;
        for (const auto& [name, e] : entries) {
          if (win.count > 0) readColumns(*e.history, win, q->series, values);
          w.beginObject();
          w.key("name").string(name);
          w.key("data").beginArray();
          writeColumns(w, values, q->series.size(), win.count, count, scratch);
          w.endArray();
          w.endObject();
        }
        w.endArray();
        w.endObject();
      },
      expected);
}

std::shared_ptr<const ServerTagMap> HistoryRoutes::makeTags(const shell::configType& cfg) {
  auto tags = std::make_shared<ServerTagMap>();
  for (const auto& s : cfg.Server) (*tags)[s.Name] = s.Tags;
  return tags;
}

Result<std::shared_ptr<HistoryRoutes>> registerHistoryRoutes(const text::BasePath& basePath,
                                                             Router& mux,
                                                             const shell::configType& cfg,
                                                             const ts::HistoryTable& table) {
  auto routes = std::make_shared<HistoryRoutes>(cfg);
  const std::string prefix = apiPrefix(basePath);
  if (auto s = mux.handle("GET " + prefix + "/history",
                          [&table, routes](const Request& req) {
                            return handleFleetHistory(req, table, *routes->tags(), Clock::now());
                          });
      !s) {
    return std::unexpected(s.error());
  }
  auto s = mux.handle("GET " + prefix + "/history/{name}", [&table](const Request& req) {
    return handleServerHistory(req, table, Clock::now());
  });
  if (!s) return std::unexpected(s.error());
  return routes;
}

}  // namespace skerry::web
