#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.hpp"

namespace skerry::model {

// A client backend whose current query has run past the long-query limit.
struct longQueryInfo {
  int64_t PID = 0;
  std::string Datname;
  std::string Usename;
  std::string Appname;
  std::string From;
  std::string Duration;  // duration text, e.g. 18m4s
  double DurationSeconds = 0;
  std::string State;
  std::string WaitEvent;  // type:event, empty when it waits for nothing
  std::string Query;      // its first 1,000 characters
};

// The JSON form: a list of objects, or null when the list was never read.
void writeJson(json::Writer& w, const std::optional<std::vector<longQueryInfo>>& list);

}  // namespace skerry::model
