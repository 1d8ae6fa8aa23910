/*
 * Feeds arbitrary text to the configuration decoder and the duration parser and reports the first
 * broken property as text. An input that a parser refuses still passes, as long as its error has
 * the expected form.
 */
#include "fuzz_entries.hpp"

#include <vector>

#include "shell/config.hpp"
#include "text/duration.hpp"
#include "text/quote.hpp"

namespace skerry::fuzz {

std::string checkConfigDecoding(std::string_view text) {
  std::vector<shell::ConfigWarning> warnings;
  const auto config = shell::decodeConfig(text, warnings);
  if (!config) {
    const std::string& message = config.error().message;
    if (!message.starts_with("toml: line ")) return "decoding error without a line: " + message;
    return {};
  }
  for (const auto& w : warnings) {
    if (w.line < 1 || w.key.empty()) return "warning without a line or key: " + w.text();
  }
  // A configuration may well be refused here; only a refusal without a message counts.
  if (const auto ok = config->IsValid(); !ok && ok.error().message.empty()) {
    return "validation failed without a message";
  }
  return {};
}

std::string checkDurationParsing(std::string_view text) {
  const auto d = text::parseDuration(text);
  if (!d) {
    if (!d.error().message.starts_with("time: ")) return "unexpected error: " + d.error().message;
    return {};
  }
  const std::string shown = text::durationText(*d);
  // Values are compared, not texts, since one duration can be written in several ways, such as 60s
  // and 1m.
  const auto back = text::parseDuration(shown);
  if (!back || *back != *d) {
    return "duration " + text::quote(text) + " shown as " + text::quote(shown) +
           " does not read back";
  }
  return {};
}

}  // namespace skerry::fuzz
