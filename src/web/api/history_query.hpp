#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/http_message.hpp"

namespace skerry::web {

// What a history request asks for, read from its query string.
struct HistoryQuery {
  std::optional<std::int64_t> since;  // Unix seconds
  std::optional<std::uint32_t> step;  // seconds
  std::vector<std::size_t> series;    // columns of ts::historySeries; empty: not given
  std::optional<std::string> tag;
};

// A refused request: the status and the short text of the reply.
struct HistoryQueryError {
  http::status status;
  std::string text;
};

// The largest step a request may ask for: the longest history.
inline constexpr std::uint32_t maxHistoryStep = 86400;

// Reads since, step, series and tag from the query string of `target`
// (other keys are ignored), checking since against now (Unix seconds):
// 400 for a value that is not a whole number of seconds in range, 404 for
// an unknown series name.
std::expected<HistoryQuery, HistoryQueryError> parseHistoryQuery(std::string_view target,
                                                                 std::int64_t now);

}  // namespace skerry::web
