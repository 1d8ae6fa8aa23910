/*
 * Writes the count and the longest duration of each server's long-running queries as gauges. Both
 * emit functions go through longQueries, so a server without a usable list gets no series, while
 * an empty list gives 0 for both.
 */
#include "web/metrics/health_families.hpp"

#include "model/server_data.hpp"

namespace skerry::web {

namespace {

// The list of a connected cycle whose section did not fail.
const std::vector<model::longQueryInfo>* longQueries(const model::serverData* d) {
  if (d == nullptr || !d->Error.empty() || !d->LongQueries) return nullptr;
  return &*d->LongQueries;
}

const HealthFamily families[] = {
    {{"skerry_long_queries", MetricType::gauge,
      "Client backends whose current query has run longer than the long-query limit (at most "
      "100)"},
     [](Exposition& e, std::string_view server, const model::serverData* d) {
       // The cast is needed: a size_t converts equally well to either overload of sample.
       if (const auto* list = longQueries(d))
         e.sample({{"server", server}}, static_cast<int64_t>(list->size()));
     }},
    {{"skerry_long_query_max_duration_seconds", MetricType::gauge,
      "How long the longest of the long-running queries has run, 0 when there is none"},
     [](Exposition& e, std::string_view server, const model::serverData* d) {
       // Taking the front relies on the list being ordered longest first.
       if (const auto* list = longQueries(d))
         e.sample({{"server", server}}, list->empty() ? 0.0 : list->front().DurationSeconds);
     }},
};

}  // namespace

std::span<const HealthFamily> healthFamilies() {
  return families;
}

}  // namespace skerry::web
