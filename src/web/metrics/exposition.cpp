#include "web/metrics/exposition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "text/trim.hpp"
#include "web/http/http_token.hpp"

namespace skerry::web {

namespace {

// One media range of an Accept header: its type, and its q and version
// parameters (q is 1 when absent, 0 when malformed).
struct MediaRange {
  std::string_view type;
  std::string_view version;
  double q = 1;
};

// Records the q or version parameter `param` ("key=value") in `r`.
void readParam(std::string_view param, MediaRange& r) {
  const size_t eq = param.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = text::trimSpace(param.substr(0, eq));
  std::string_view value = text::trimSpace(param.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (text::equalsNoCase(key, "q")) {
    r.q = text::qValue(value);
  } else if (text::equalsNoCase(key, "version")) {
    r.version = value;
  }
}

MediaRange parseRange(std::string_view range) {
  MediaRange r;
  size_t semicolon = range.find(';');
  r.type = text::trimSpace(range.substr(0, semicolon));
  while (semicolon != std::string_view::npos) {
    range.remove_prefix(semicolon + 1);
    semicolon = range.find(';');
    readParam(text::trimSpace(range.substr(0, semicolon)), r);
  }
  return r;
}

// The sample name's family name in OpenMetrics, and its declared type.
std::string_view openMetricsName(const Family& f) {
  std::string_view name = f.name;
  if (f.type == MetricType::counter && name.ends_with("_total")) name.remove_suffix(6);
  if (f.type == MetricType::info && name.ends_with("_info")) name.remove_suffix(5);
  return name;
}

std::string_view typeName(const Family& f, ExpositionFormat format) {
  const bool om = format == ExpositionFormat::openMetrics;
  switch (f.type) {
    case MetricType::counter:
      return "counter";
    case MetricType::info:
      return om && f.name.ends_with("_info") ? "info" : "gauge";
    case MetricType::legacy:
      return om ? "unknown" : "untyped";
    case MetricType::gauge:
      break;
  }
  return "gauge";
}

}  // namespace

ExpositionFormat negotiateFormat(std::string_view accept) {
  double openMetrics = 0;
  double plain = 0;
  text::forEachListItem(accept, [&](std::string_view item) {
    const MediaRange r = parseRange(item);
    if (text::equalsNoCase(r.type, "application/openmetrics-text")) {
      if (r.version.empty() || r.version == "1.0.0") openMetrics = std::max(openMetrics, r.q);
    } else if (text::equalsNoCase(r.type, "text/plain")) {
      if (r.version.empty() || r.version == "0.0.4") plain = std::max(plain, r.q);
    } else if (text::equalsNoCase(r.type, "text/*") || r.type == "*/*") {
      plain = std::max(plain, r.q);
    }
    return true;
  });
  return openMetrics > plain ? ExpositionFormat::openMetrics : ExpositionFormat::text004;
}

std::string_view contentType(ExpositionFormat format) {
  return format == ExpositionFormat::openMetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

namespace {

bool needsEscape(char c) {
  return c == '\\' || c == '"' || c == '\n';
}

}  // namespace

void appendLabelValue(std::string& out, std::string_view value) {
  // Most values need no escape: they go in one piece. A plain loop, as
  // find_first_of searches the set once per character.
  const auto first = std::ranges::find_if(value, needsEscape);
  // By length: appending an iterator range goes through a general replace.
  out.append(value.data(), static_cast<size_t>(first - value.begin()));
  for (auto it = first; it != value.end(); ++it) {
    const char c = *it;
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (needsEscape(c)) out += '\\';
    out += c;
  }
}

void appendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else if (value == std::trunc(value) && std::abs(value) < 1e15 &&
             !(value == 0 && std::signbit(value))) {
    // Most values are whole numbers, whose shortest form is the integer's
    // digits; -0 keeps its sign in the general form below.
    char digits[24];
    const auto end =
        std::to_chars(std::begin(digits), std::end(digits), static_cast<int64_t>(value)).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
  } else {
    // Into a buffer of its own: appending through an inserter costs a call
    // per character.
    char digits[32];
    const auto end = fmt::format_to_n(digits, sizeof digits, "{}", value).out;
    out.append(digits, static_cast<size_t>(end - digits));
  }
}

void Exposition::begin(const Family& family) {
  family_ = &family;
  headWritten_ = false;
}

void Exposition::writeHead() {
  headWritten_ = true;
  const std::string_view name =
      format_ == ExpositionFormat::openMetrics ? openMetricsName(*family_) : family_->name;
  // The help texts are ours and hold nothing that needs escaping.
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, family_->help,
                 name, typeName(*family_, format_));
}

void Exposition::writeSeries(std::initializer_list<Label> labels) {
  if (!headWritten_) writeHead();
  out_ += family_->name;
  char separator = '{';
  for (const auto& l : labels) {
    if (l.name == omitted_) continue;
    out_ += separator;
    out_ += l.name;
    out_ += "=\"";
    appendLabelValue(out_, l.value);
    out_ += '"';
    separator = ',';
  }
  if (separator == ',') out_ += '}';
  out_ += ' ';
}

void Exposition::sample(std::initializer_list<Label> labels, double value) {
  writeSeries(labels);
  appendValue(out_, value);
  out_ += '\n';
}

void Exposition::sample(std::initializer_list<Label> labels, int64_t value) {
  writeSeries(labels);
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out_.append(digits, static_cast<size_t>(end - digits));
  out_ += '\n';
}

void Exposition::finish() {
  if (format_ == ExpositionFormat::openMetrics) out_ += "# EOF\n";
}

}  // namespace skerry::web
