/*
 * Parses the query string of a history request into a HistoryQuery, or into an error that holds
 * the status and text of the reply. Pairs are read from left to right and the first bad one ends
 * the parse. Fields whose key is absent stay unset, which leaves the defaults to the caller; a
 * repeated key overwrites the earlier value.
 */
#include "web/api/history_query.hpp"

#include <charconv>

#include "text/quote.hpp"
#include "ts/history_series.hpp"

namespace skerry::web {

namespace {

std::unexpected<HistoryQueryError> badRequest(std::string text) {
  return std::unexpected(HistoryQueryError{http::status::bad_request, std::move(text)});
}

// Digits only: no sign, no fraction, no spaces.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t value = 0;
  // 18 digits always fit in 64 bits, so the parse below cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a leading minus, so it is refused separately.
  if (ec != std::errc{} || end != text.data() + text.size() || text[0] == '-') return std::nullopt;
  return value;
}

// Keeps the order and any duplicates of the request. An empty value, "a,,b" and a trailing comma
// are all refused as an empty name.
std::expected<std::vector<std::size_t>, HistoryQueryError> seriesList(std::string_view text) {
  std::vector<std::size_t> out;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    if (name.empty()) return badRequest("empty series name");
    const auto index = ts::historySeriesIndex(name);
    if (!index) {
      return std::unexpected(
          HistoryQueryError{http::status::not_found, "unknown series " + text::quote(name)});
    }
    out.push_back(*index);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::expected<HistoryQuery, HistoryQueryError> parseHistoryQuery(std::string_view target,
                                                                 std::int64_t now) {
  HistoryQuery q;
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return q;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    // Only the value is decoded; keys are compared as sent. A key without "=" gets an empty value,
    // which since, step and series refuse but tag accepts.
    auto value =
        percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Checked before the key is looked at, so a bad escape is refused even under a key that would
    // be ignored.
    if (!value) return badRequest("bad escape in " + std::string(key));
    if (key == "since") {
      const auto since = wholeNumber(*value);
      if (!since) return badRequest("since must be Unix seconds");
      if (*since > now) return badRequest("since is in the future");
      q.since = *since;
    } else if (key == "step") {
      const auto step = wholeNumber(*value);
      if (!step || *step < 1 || *step > maxHistoryStep) {
        return badRequest("step must be whole seconds from 1 to " + std::to_string(maxHistoryStep));
      }
      // The range check above makes this narrowing lossless.
      q.step = static_cast<std::uint32_t>(*step);
    } else if (key == "series") {
      auto list = seriesList(*value);
      if (!list) return std::unexpected(std::move(list.error()));
      q.series = std::move(*list);
    } else if (key == "tag") {
      q.tag = std::move(*value);
    }
  }
  return q;
}

}  // namespace skerry::web
