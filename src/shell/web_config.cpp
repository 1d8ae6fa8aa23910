/*
 * Fills a webType from a parsed TOML table and checks that its settings fit together. The table
 * webFields ties each key to its member and drives the decoding, the search for unknown keys and
 * the spelling hints, so a new setting needs an entry there. A value of the wrong type stops the
 * decoding with an error, while an unknown key only adds a warning to the notes. Decoding does not
 * judge the values themselves; IsValid does that, on the filled structure.
 */
#include "shell/web_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <variant>

#include "shell/web_decode.hpp"
#include "text/ascii.hpp"
#include "text/edit_distance.hpp"
#include "text/quote.hpp"

namespace skerry::shell {

Status webType::IsValid() const {
  if (!TLSCertFile.empty() && TLSKeyFile.empty())
    return fail("Web: TLSCertFile without TLSKeyFile");
  if (TLSCertFile.empty() && !TLSKeyFile.empty())
    return fail("Web: TLSKeyFile without TLSCertFile");
  // The two checks above leave only both files or neither, so tls() is false here just when
  // neither is set.
  if (!TLSClientCAFile.empty() && !tls()) return fail("Web: TLSClientCAFile without TLSCertFile");
  if (!TLSMinVersion.empty() && TLSMinVersion != tlsVersion12 && TLSMinVersion != tlsVersion13) {
    return fail("Web: invalid TLSMinVersion " + text::quote(TLSMinVersion) + ", must be " +
                text::quote(tlsVersion12) + " or " + text::quote(tlsVersion13));
  }
  return {};
}

namespace {

// The alternative held by the variant selects the decodeValue overload, so a member of another
// type needs a new alternative and a new overload.
struct WebField {
  std::string_view name;
  std::variant<std::string webType::*, bool webType::*> member;
};

// The order is that of decoding, so it decides which of several type errors is reported. It also
// settles ties between hints.
constexpr std::array<WebField, 5> webFields{{
    {"TLSCertFile", &webType::TLSCertFile},
    {"TLSKeyFile", &webType::TLSKeyFile},
    {"TLSClientCAFile", &webType::TLSClientCAFile},
    {"TLSMinVersion", &webType::TLSMinVersion},
    {"HSTS", &webType::HSTS},
}};

// Read by the users' own reader.
constexpr std::string_view usersKey = "Users";

std::unexpected<Error> typeError(const toml::node& node, std::string_view key,
                                 std::string_view destination) {
  // The last arm stands for TOML's dates, times and date-times, the only kinds of value left.
  const std::string_view type = node.is_table()            ? "table"
                                : node.is_array()          ? "array"
                                : node.is_string()         ? "string"
                                : node.is_boolean()        ? "boolean"
                                : node.is_integer()        ? "integer"
                                : node.is_floating_point() ? "float"
                                                           : "datetime";
  return fail(fmt::format(
      "toml: line {} (last key {}): incompatible types: TOML value has type {}; destination "
      "has type {}",
      node.source().begin.line, text::quote(key), type, destination));
}

// Nothing is converted: TLSMinVersion = 1.2 without quotes is a float and fails, although "1.2" is
// valid. On failure out keeps its value.
Status decodeValue(const toml::node& node, std::string_view key, std::string& out) {
  const auto* value = node.as_string();
  if (value == nullptr) return typeError(node, key, "string");
  out = value->get();
  return {};
}

Status decodeValue(const toml::node& node, std::string_view key, bool& out) {
  const auto* value = node.as_boolean();
  if (value == nullptr) return typeError(node, key, "bool");
  out = value->get();
  return {};
}

bool earlier(const toml::key& a, const toml::key& b) {
  const auto& pa = a.source().begin;
  const auto& pb = b.source().begin;
  return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
}

// The closest field name to an unknown key, when it is near enough to be
// what was meant.
std::string_view nearestField(std::string_view key) {
  std::string_view hint;
  size_t best = SIZE_MAX;
  const auto consider = [&](std::string_view name) {
    const size_t distance = text::editDistanceNoCase(key, name);
    // The allowance grows with the known name: 1 edit for "HSTS", 2 for "Users", 3 for the longer
    // ones. "TLSCertFil" is 1 edit from "TLSCertFile" and gets the hint; "TLSCert" is 4 away and
    // gets none.
    const size_t near = name.size() <= 4 ? 1 : name.size() <= 8 ? 2 : 3;
    if (distance < best && distance <= near) {
      best = distance;
      hint = name;
    }
  };
  for (const auto& field : webFields) consider(field.name);
  consider(usersKey);
  return hint;
}

}  // namespace

Status decodeWebTable(const toml::node& node, std::string_view key, webType& web,
                      std::vector<std::pair<toml::source_position, ConfigWarning>>& notes) {
  const auto* table = node.as_table();
  if (table == nullptr) return typeError(node, key, "table");
  const std::string path = std::string(key) + ".";
  for (const auto& field : webFields) {
    // The exact name wins; else the first key that equals it ignoring case.
    const toml::key* found = nullptr;
    const toml::node* value = nullptr;
    // toml++ walks a table in key order, not file order, so the earlier of two inexact matches is
    // found by comparing positions. The walk goes on after an inexact match because the exact name
    // may still follow.
    for (const auto& [k, v] : *table) {
      if (k.str() == field.name) {
        found = &k;
        value = &v;
        break;
      }
      if (text::equalsNoCase(k.str(), field.name) && (found == nullptr || earlier(k, *found))) {
        found = &k;
        value = &v;
      }
    }
    // An absent key leaves the member as it was, which keeps the default of a fresh webType.
    if (found == nullptr) continue;
    // Errors show the key as the file spells it, not as webFields does.
    const std::string name = path + std::string(found->str());
    const Status ok = std::visit(
        [&](auto member) { return decodeValue(*value, name, web.*member); }, field.member);
    if (!ok) return ok;
  }
  // Reached only when all known fields have decoded, so a type error adds no notes. Each note
  // carries its position because this walk does not follow the file's order.
  for (const auto& [k, v] : *table) {
    const auto named = [&](const WebField& f) { return text::equalsNoCase(k.str(), f.name); };
    if (std::ranges::any_of(webFields, named) || text::equalsNoCase(k.str(), usersKey)) continue;
    notes.emplace_back(k.source().begin, ConfigWarning{.kind = ConfigWarning::Kind::unknownKey,
                                                       .key = path + std::string(k.str()),
                                                       .line = k.source().begin.line,
                                                       .hint = std::string(nearestField(k.str()))});
  }
  return {};
}

}  // namespace skerry::shell
