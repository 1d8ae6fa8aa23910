#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace skerry::web {

// The two Prometheus text formats.
enum class ExpositionFormat { text004, openMetrics };

// Text 0.0.4 unless the Accept header ranks OpenMetrics 1.0 strictly higher
// than plain text, as Prometheus's own scrape header does.
ExpositionFormat negotiateFormat(std::string_view accept);

std::string_view contentType(ExpositionFormat format);

// How a family is declared. Names are always given as the series are
// called, so that both formats yield the same series: a counter's name ends
// in "_total", an info family's in "_info". Legacy families keep names
// that the lint rules reject for typed families (counters without "_total",
// gauges ending in "_count"), so they are declared untyped.
enum class MetricType { gauge, counter, info, legacy };

struct Family {
  std::string_view name;
  MetricType type;
  std::string_view help;
};

struct Label {
  std::string_view name;
  std::string_view value;
};

// Writes families and samples into `out` without allocating beyond the
// growth of `out` itself. A family's HELP and TYPE lines are written with
// its first sample, so a family without samples leaves no trace. Samples
// leave out the label `omitted`, where one is named: a target whose scrape
// configuration sets that label already.
class Exposition {
 public:
  Exposition(std::string& out, ExpositionFormat format, std::string_view omitted = {})
      : out_(out), format_(format), omitted_(omitted) {}

  void begin(const Family& family);
  void sample(std::initializer_list<Label> labels, double value);
  void sample(std::initializer_list<Label> labels, int64_t value);
  // Ends the reply: "# EOF" in OpenMetrics.
  void finish();

 private:
  void writeHead();
  // The sample's name and labels, up to its value.
  void writeSeries(std::initializer_list<Label> labels);

  std::string& out_;
  ExpositionFormat format_;
  std::string_view omitted_;
  const Family* family_ = nullptr;
  bool headWritten_ = false;
};

// Appends a label value with backslash, double quote and newline escaped.
void appendLabelValue(std::string& out, std::string_view value);

// Appends a sample value: shortest decimal form, NaN, +Inf or -Inf.
void appendValue(std::string& out, double value);

}  // namespace skerry::web
