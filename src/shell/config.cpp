/*
 * Turns TOML text into a configType and, as a separate step, checks that the values make sense.
 * The load path reads the file into memory, refuses keys nested too deep, parses, and then a
 * Decoder walks tables of field names and member pointers, filling the records and collecting
 * warnings. Decoding checks types and syntax but not ranges, so a caller must also run
 * configType::IsValid, which goes on to check each server. Errors end the work at the first one
 * found; warnings gather in the Decoder and are handed over in file order once decoding has
 * succeeded.
 */
#include "shell/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <variant>

#include "shell/key_depth.hpp"
#include "shell/shard.hpp"
#include "shell/web_decode.hpp"
#include "text/ascii.hpp"
#include "text/duration.hpp"
#include "text/edit_distance.hpp"
#include "text/quote.hpp"
#include "text/system_error.hpp"
#include "text/trim.hpp"

namespace skerry::shell {

namespace {

using std::chrono::nanoseconds;

// A file this large is not a configuration; the bound keeps a path such as
// /dev/zero from exhausting memory.
constexpr size_t maxConfigSize = size_t{16} << 20;

// Plain ASCII ranges, so the answer does not depend on the locale and bytes of a multi-byte
// character are refused.
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Server names and tags: 1 to 64 characters, a letter or underscore first.
bool isValidName(std::string_view name) {
  // The empty test must come before name[0] is read. For example "db-1.eu" passes, while "1db" and
  // "-db" fail on their first character.
  return !name.empty() && name.size() <= 64 && isNameStart(name[0]) &&
         std::ranges::all_of(name.substr(1), isNameChar);
}

// One duration rule. The pointer to member lets one loop check the same setting on the global
// record and on a server.
template <class Record>
struct Limit {
  std::string_view what;
  nanoseconds Record::*member;
  nanoseconds max;
  nanoseconds min;  // for a value that is set
};

// Instantiated for configType and for configServer, which name these members alike. A minimum of
// zero means no lower bound, as checkLimits applies the minimum to positive values alone. maxOf
// searches this table too, so a plain duration added to the field tables of either record needs a
// row here.
template <class Record>
constexpr std::array<Limit<Record>, 4> limits{{
    {"refresh", &Record::Refresh, maxRefresh, minRefresh},
    {"connect timeout", &Record::ConnectTimeout, maxTimeout, nanoseconds{0}},
    {"query timeout", &Record::QueryTimeout, maxTimeout, nanoseconds{0}},
    {"long query", &Record::LongQuery, maxHealthDuration, minLongQuery},
}};

// The prefix is empty for a global setting and names the server for one of its own, so the same
// wording serves both.
std::unexpected<Error> limitError(std::string_view prefix, std::string_view what, nanoseconds value,
                                  std::string_view relation, nanoseconds bound) {
  return fail(fmt::format("{}invalid {} of {}, must be {} {}", prefix, what,
                          text::durationText(value), relation, text::durationText(bound)));
}

// Compared as unsigned so that negative durations fail the upper limit.
template <class Record>
Status checkLimits(const Record& record, std::string_view prefix) {
  for (const auto& limit : limits<Record>) {
    const nanoseconds value = record.*limit.member;
    // For example -1ns turns into 2^64-1 here and is reported as above the maximum; the lower test
    // below therefore never meets a negative value.
    if (static_cast<uint64_t>(value.count()) > static_cast<uint64_t>(limit.max.count())) {
      return limitError(prefix, limit.what, value, "<=", limit.max);
    }
    // Zero passes whatever the minimum is: it stands for a value that is not set.
    if (value > nanoseconds{0} && value < limit.min) {
      return limitError(prefix, limit.what, value, ">=", limit.min);
    }
  }
  return {};
}

Status checkHistory(const std::optional<nanoseconds>& history, std::string_view prefix) {
  // An absent history and an explicit zero both pass. They remain distinct in the record, since
  // decoding fills the optional even for zero.
  if (!history || *history == nanoseconds{0}) return {};
  if (static_cast<uint64_t>(history->count()) > static_cast<uint64_t>(maxHistory.count())) {
    return limitError(prefix, "history", *history, "<=", maxHistory);
  }
  if (*history < minHistory) return limitError(prefix, "history", *history, ">=", minHistory);
  return {};
}

Status checkQueryMode(std::string_view mode, std::string_view prefix) {
  // An empty mode counts as not set and is accepted.
  if (mode.empty() || mode == querySimple || mode == queryPrepared) return {};
  return fail(std::string(prefix) + "invalid query mode " + text::quote(mode) + ", must be " +
              text::quote(querySimple) + " or " + text::quote(queryPrepared));
}

}  // namespace

Status configServer::IsValid() const {
  // Checked first because the prefix of the later messages quotes the name.
  if (!isValidName(Name)) return fail("invalid server name " + text::quote(Name));
  const std::string prefix = "server " + text::quote(Name) + ": ";
  // Trimmed before the test, so a string of blanks counts as empty too.
  if (text::trimSpace(ConnStr).empty()) return fail(prefix + "empty connstr");
  if (auto ok = checkLimits(*this, prefix); !ok) return ok;
  if (auto ok = checkHistory(History, prefix); !ok) return ok;
  if (auto ok = checkQueryMode(QueryMode, prefix); !ok) return ok;
  // Holds views into Tags, which must not change while the loop runs.
  std::unordered_set<std::string_view> seen;
  for (const auto& tag : Tags) {
    if (!isValidName(tag)) return fail(prefix + "invalid tag " + text::quote(tag));
    // The comparison is exact: "Prod" and "prod" are two tags, not a duplicate.
    if (!seen.insert(tag).second) return fail(prefix + "duplicate tag " + text::quote(tag));
  }
  return {};
}

// Global settings are checked before the servers, and the first failure is returned, so one run
// reports one error.
Status configType::IsValid() const {
  if (auto ok = checkLimits(*this, ""); !ok) return ok;
  if (auto ok = checkHistory(History, ""); !ok) return ok;
  if (auto ok = checkQueryMode(QueryMode, ""); !ok) return ok;
  if (auto ok = Health.IsValid(); !ok) return ok;
  if (!Shard.empty()) {
    // Parsed just to learn whether it is well formed; the parsed shard is dropped and the record
    // keeps the text.
    if (auto shard = parseShard(Shard); !shard) return std::unexpected(shard.error());
  }
  if (auto ok = Web.IsValid(); !ok) return ok;
  if (auto ok = WebUsers.IsValid(); !ok) return ok;
  if (Server.empty()) return fail("no servers configured");
  // Names compare exactly, as the latest-snapshot table keys them.
  std::unordered_set<std::string_view> names;
  for (const auto& server : Server) {
    if (auto ok = server.IsValid(); !ok) return ok;
    // The views point at the names inside Server, so the vector must not grow or move during the
    // loop. The name itself was checked just before, which puts an invalid name ahead of a
    // duplicate one.
    if (!names.insert(server.Name).second) {
      return fail("duplicate server name " + text::quote(server.Name));
    }
  }
  return {};
}

namespace {

// The kinds of member a field may have. std::visit in decodeTable picks a decodeField overload by
// the alternative held, so a new kind needs an alternative here and a decoder for its type. Every
// alternative is compiled for each Record, even where no field of that record uses it.
template <class Record>
using Member =
    std::variant<std::string Record::*, nanoseconds Record::*, std::vector<std::string> Record::*,
                 std::vector<configServer> Record::*, webType Record::*,
                 std::optional<nanoseconds> Record::*, int64_t Record::*, healthConfig Record::*,
                 bool Record::*, std::optional<bool> Record::*>;

template <class Record>
struct Field {
  std::string_view name;
  Member<Record> member;
};

// Rows are decoded in this order, not in file order, which decides the error reported when several
// values are wrong. The array size must match the rows: with too few, the rest would be fields
// with an empty name and a null member. WebUsers has no row, as it is read from inside the Web
// table.
constexpr std::array<Field<configType>, 11> configFields{{
    {"Refresh", &configType::Refresh},
    {"ConnectTimeout", &configType::ConnectTimeout},
    {"QueryTimeout", &configType::QueryTimeout},
    {"QueryMode", &configType::QueryMode},
    {"Shard", &configType::Shard},
    {"Server", &configType::Server},
    {"Web", &configType::Web},
    {"History", &configType::History},
    {"LongQuery", &configType::LongQuery},
    {"Health", &configType::Health},
    {"HideQueries", &configType::HideQueries},
}};

// The keys a server table may set. A global key such as Shard or Web written under a server
// matches no row and is noted as unknown.
constexpr std::array<Field<configServer>, 10> serverFields{{
    {"Name", &configServer::Name},
    {"ConnStr", &configServer::ConnStr},
    {"Refresh", &configServer::Refresh},
    {"ConnectTimeout", &configServer::ConnectTimeout},
    {"QueryTimeout", &configServer::QueryTimeout},
    {"QueryMode", &configServer::QueryMode},
    {"Tags", &configServer::Tags},
    {"History", &configServer::History},
    {"LongQuery", &configServer::LongQuery},
    {"HideQueries", &configServer::HideQueries},
}};

constexpr std::array<Field<healthConfig>, 9> healthFields{{
    {"ReplicationLag", &healthConfig::ReplicationLag},
    {"BlockedFor", &healthConfig::BlockedFor},
    {"IdleInTransaction", &healthConfig::IdleInTransaction},
    {"LongQueries", &healthConfig::LongQueries},
    {"ArchiveFailures", &healthConfig::ArchiveFailures},
    {"InactiveSlotFor", &healthConfig::InactiveSlotFor},
    {"InactiveSlotWAL", &healthConfig::InactiveSlotWAL},
    {"WraparoundAge", &healthConfig::WraparoundAge},
    {"SubscriptionErrorWindow", &healthConfig::SubscriptionErrorWindow},
}};

std::string_view typeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "local date";
    case toml::node_type::time:
      return "local time";
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "none";
  }
}

// The key is the dotted path as the file spells it, such as Server.Refresh, and the line is where
// the value begins, not the key.
std::unexpected<Error> decodeError(const toml::node& node, std::string_view key,
                                   std::string_view message) {
  return fail(fmt::format("toml: line {} (last key {}): {}", node.source().begin.line,
                          text::quote(key), message));
}

std::unexpected<Error> typeError(const toml::node& node, std::string_view key,
                                 std::string_view destination) {
  return decodeError(
      node, key,
      fmt::format("incompatible types: TOML value has type {}; destination has type {}",
                  typeName(node.type()), destination));
}

Status decodeValue(const toml::node& node, std::string_view key, std::string& out) {
  const auto* text = node.as_string();
  if (text == nullptr) return typeError(node, key, "string");
  out = text->get();
  return {};
}

Status decodeValue(const toml::node& node, std::string_view key, nanoseconds& out) {
  // A bare integer is taken as nanoseconds, so Refresh = 5 gives 5ns; the Decoder adds a warning
  // for that. A string goes through parseDuration, and other types, floats included, are refused.
  // Ranges are left to IsValid.
  if (const auto* count = node.as_integer()) {
    out = nanoseconds{count->get()};
    return {};
  }
  const auto* text = node.as_string();
  if (text == nullptr) return typeError(node, key, "duration");
  auto d = text::parseDuration(text->get());
  if (!d) return decodeError(node, key, d.error().message);
  out = *d;
  return {};
}

Status decodeValue(const toml::node& node, std::string_view key, int64_t& out) {
  const auto* count = node.as_integer();
  if (count == nullptr) return typeError(node, key, "integer");
  out = count->get();
  return {};
}

Status decodeValue(const toml::node& node, std::string_view key, std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (array == nullptr) return typeError(node, key, "array of strings");
  // Replaces what the vector held, so values from the file do not mix with earlier ones.
  out.clear();
  for (const auto& element : *array) {
    out.emplace_back();
    // An element that is not a string is reported under the array's key, with the element's own
    // line.
    if (auto ok = decodeValue(element, key, out.back()); !ok) return ok;
  }
  return {};
}

Status decodeValue(const toml::node& node, std::string_view key, bool& out) {
  const auto* value = node.as_boolean();
  if (value == nullptr) return typeError(node, key, "boolean");
  out = value->get();
  return {};
}

Status decodeValue(const toml::node& node, std::string_view key, std::optional<bool>& out) {
  // Decoded into a local first, so a failure leaves the optional as it was. On success it is set
  // even for false, which keeps a written false apart from an absent key.
  bool value = false;
  if (auto ok = decodeValue(node, key, value); !ok) return ok;
  out = value;
  return {};
}

bool before(const toml::key& a, const toml::key& b);

// One key per user name, its value the password's hash.
Status decodeValue(const toml::node& node, std::string_view key, webUsers& out) {
  const auto* table = node.as_table();
  if (table == nullptr) return typeError(node, key, "table");
  // toml++ iterates a table by key, not by position. Sorting pointers to the entries by source
  // position gives Users the order of the file, and makes the first bad hash in the file the one
  // reported. The pointers are good for as long as the table lives.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [name, value] : *table) entries.emplace_back(&name, &value);
  std::ranges::sort(entries,
                    [](const auto& a, const auto& b) { return before(*a.first, *b.first); });
  out.Users.clear();
  for (const auto& [name, value] : entries) {
    out.Users.push_back({std::string(name->str()), {}});
    // The path names the user in an error, such as Web.Users.alice, and leaves the value out.
    const std::string path = std::string(key) + "." + std::string(name->str());
    if (auto ok = decodeValue(*value, path, out.Users.back().Hash); !ok) return ok;
  }
  return {};
}

template <class Record>
nanoseconds maxOf(nanoseconds Record::*member) {
  // The search result is used without a test for the end, so the member must have a row in limits.
  // Refresh, ConnectTimeout, QueryTimeout and LongQuery do.
  return std::ranges::find(limits<Record>, member, &Limit<Record>::member)->max;
}

// A plain function wins over the template above for the same argument type, so limits is never
// instantiated for healthConfig, which gets one maximum for all its durations.
nanoseconds maxOf(nanoseconds healthConfig::*) {
  return maxHealthDuration;
}

// A bare number of seconds is what people usually mean, unless that is more
// than the key allows; then the same duration with a unit.
std::string durationHint(int64_t written, nanoseconds max) {
  // With a maximum of one hour, 30 gives "30s", but 5000000000 seconds would be far too long, so
  // the hint is the five seconds that this many nanoseconds make. Negative numbers take the second
  // way as well.
  if (written > 0 && written <= std::chrono::duration_cast<std::chrono::seconds>(max).count()) {
    return std::to_string(written) + "s";
  }
  return text::durationText(nanoseconds{written});
}

// A known key this close to an unknown one is probably what was meant.
bool isNear(size_t distance, std::string_view known) {
  // The allowance grows with the known name: one edit up to 4 characters (Web), two up to 8
  // (Refresh), three beyond that (QueryTimeout). A short name with a wider allowance would match
  // almost any short key.
  return distance <= (known.size() <= 4 ? 1 : known.size() <= 8 ? 2 : 3);
}

bool before(const toml::key& a, const toml::key& b) {
  const auto& pa = a.source().begin;
  const auto& pb = b.source().begin;
  // The column matters for keys that share a line, as in an inline table.
  return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
}

// Both pointers are null when nothing was found; otherwise they point into the table searched,
// which must outlive the entry.
struct Entry {
  const toml::key* key = nullptr;
  const toml::node* value = nullptr;
};

// The key that sets a field: the exact name if present, else the first
// key in the file that equals it ignoring case.
Entry findKey(const toml::table& table, std::string_view name) {
  Entry found;
  for (const auto& [key, value] : table) {
    if (key.str() == name) return {&key, &value};
    if (text::equalsNoCase(key.str(), name) && (found.key == nullptr || before(key, *found.key))) {
      found = {&key, &value};
    }
  }
  return found;
}

// Fills the records and notes on the way what may not be meant.
class Decoder {
 public:
  // Decodes the known fields, then looks for unknown keys. The path is either empty or ends in a
  // dot, so that a key can be appended directly. A field absent from the table is skipped and
  // keeps the value the record already had.
  template <class Record, size_t N>
  Status decodeTable(const toml::table& table, std::string_view path, Record& record,
                     const std::array<Field<Record>, N>& fields) {
    for (const auto& field : fields) {
      const Entry entry = findKey(table, field.name);
      if (entry.key == nullptr) continue;
      const std::string key = std::string(path).append(entry.key->str());
      const Status ok =
          std::visit([&](auto member) { return decodeField(*entry.value, key, record, member); },
                     field.member);
      if (!ok) return ok;
    }
    noteUnknownKeys(table, path, fields);
    return {};
  }

  // Callable on an rvalue alone, because it moves the warnings out and leaves the Decoder spent.
  std::vector<ConfigWarning> warnings() && {
    // Warnings were found in the order of the field tables, with unknown keys after the fields of
    // their table; sorting by position puts them in the order the reader meets them.
    std::ranges::stable_sort(found_, {}, &Found::at);
    std::vector<ConfigWarning> out;
    out.reserve(found_.size());
    for (auto& f : found_) out.push_back(std::move(f.warning));
    return out;
  }

 private:
  struct Found {
    // Holds the column as well as the line, so that warnings on the same line can be ordered.
    toml::source_position at;
    ConfigWarning warning;
  };

  // The general case, for types that need no warning and no path of their own: strings, integers,
  // booleans and lists of strings.
  template <class Record, class T>
  Status decodeField(const toml::node& node, std::string_view key, Record& record,
                     T Record::*member) {
    return decodeValue(node, key, record.*member);
  }

  template <class Record>
  Status decodeField(const toml::node& node, std::string_view key, Record& record,
                     nanoseconds Record::*member) {
    if (auto ok = decodeValue(node, key, record.*member); !ok) return ok;
    // Runs after decoding succeeded, so a warning is noted just for a value that was accepted.
    noteBareDuration(node, key, record.*member, maxOf(member));
    return {};
  }

  template <class Record>
  Status decodeField(const toml::node& node, std::string_view key, Record& record,
                     std::optional<nanoseconds> Record::*member) {
    nanoseconds value{0};
    if (auto ok = decodeValue(node, key, value); !ok) return ok;
    // Set even when the value is zero, so an explicit History = 0 can be told from no History at
    // all.
    record.*member = value;
    // The hint is bounded by maxHistory whatever the member is; another optional duration with a
    // different maximum would need its own bound.
    noteBareDuration(node, key, value, maxHistory);
    return {};
  }

  void noteBareDuration(const toml::node& node, std::string_view key, nanoseconds value,
                        nanoseconds max) {
    // Zero is the same in any unit, so it needs no warning.
    if (const auto* count = node.as_integer(); count != nullptr && count->get() != 0) {
      found_.push_back({node.source().begin,
                        {.kind = ConfigWarning::Kind::durationWithoutUnit,
                         .key = std::string(key),
                         .line = node.source().begin.line,
                         .hint = durationHint(count->get(), max),
                         .value = std::to_string(count->get()),
                         .readAs = text::durationText(value)}});
    }
  }

  template <class Record>
  Status decodeField(const toml::node& node, std::string_view key, Record& record,
                     std::vector<configServer> Record::*member) {
    auto& out = record.*member;
    const auto* array = node.as_array();
    // A single table in place of an array is refused, so even one server has to be written as an
    // element of an array.
    if (array == nullptr) return typeError(node, key, "array of tables");
    out.clear();
    // The path carries no index: a key of any server reads as Server.Name, and the line number
    // tells which server is meant.
    const std::string path = std::string(key) + ".";
    for (const auto& element : *array) {
      const auto* table = element.as_table();
      if (table == nullptr) return typeError(element, key, "table");
      // Added before decoding so that the record is filled in place; the reference stays good
      // because the vector does not grow again until the next round.
      out.emplace_back();
      if (auto ok = decodeTable(*table, path, out.back(), serverFields); !ok) return ok;
    }
    return {};
  }

  // `[Web]`: the TLS settings, and `Users`.
  template <class Record>
  Status decodeField(const toml::node& node, std::string_view key, Record& record,
                     webType Record::*member) {
    std::vector<std::pair<toml::source_position, ConfigWarning>> notes;
    auto ok = decodeWebTable(node, key, record.*member, notes);
    // Moved over before the result is looked at, so the notes join the others and are sorted with
    // them.
    for (auto& [at, warning] : notes) found_.push_back({at, std::move(warning)});
    if (!ok) return ok;
    const auto* table = node.as_table();
    if (table == nullptr) return {};
    // This overload is compiled for each Record that decodeTable handles, so the test lets it
    // build for a record without a WebUsers member.
    if constexpr (requires { record.WebUsers; }) {
      // Users goes through findKey like any other field, so its case does not matter and the exact
      // spelling wins.
      if (const Entry users = findKey(*table, "Users"); users.key != nullptr) {
        const std::string usersKey = std::string(key) + "." + std::string(users.key->str());
        return decodeValue(*users.value, usersKey, record.WebUsers);
      }
    }
    return {};
  }

  template <class Record>
  Status decodeField(const toml::node& node, std::string_view key, Record& record,
                     healthConfig Record::*member) {
    const auto* table = node.as_table();
    if (table == nullptr) return typeError(node, key, "table");
    // Goes back through decodeTable, so unknown keys inside the table are noted too, under a path
    // such as Health.
    return decodeTable(*table, std::string(key) + ".", record.*member, healthFields);
  }

  template <class Record, size_t N>
  void noteUnknownKeys(const toml::table& table, std::string_view path,
                       const std::array<Field<Record>, N>& fields) {
    // Looks at the direct keys of this table alone: an unknown table gives one warning, not one
    // for each key inside it.
    for (const auto& [key, value] : table) {
      const auto named = [&](const Field<Record>& f) {
        return text::equalsNoCase(key.str(), f.name);
      };
      if (std::ranges::any_of(fields, named)) continue;
      std::string_view hint;
      size_t best = SIZE_MAX;
      for (const auto& field : fields) {
        const size_t distance = text::editDistanceNoCase(key.str(), field.name);
        // The strict comparison gives a tie to the earlier row of the table. Each name is held to
        // its own allowance, so "Refrsh", one edit from Refresh, gets that hint, and a key near
        // nothing gets an empty one.
        if (distance < best && isNear(distance, field.name)) {
          best = distance;
          hint = field.name;
        }
      }
      found_.push_back({key.source().begin,
                        {.kind = ConfigWarning::Kind::unknownKey,
                         .key = std::string(path).append(key.str()),
                         .line = key.source().begin.line,
                         .hint = std::string(hint)}});
    }
  }

  std::vector<Found> found_;
};

std::string syntaxMessage(const toml::parse_error& e) {
  std::string description(e.description());
  // Our messages are lower-case; the reader's begin "Error while parsing ...".
  if (!description.empty() && description[0] >= 'A' && description[0] <= 'Z')
    description[0] = static_cast<char>(description[0] | 0x20);
  return fmt::format("toml: line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                     description);
}

// Owns the descriptor and closes it on every way out of the scope. Copying is deleted because two
// owners would close the same number twice; a negative value, from a failed open, is left alone.
struct FileDescriptor {
  explicit FileDescriptor(int f) : fd(f) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

Result<std::string> readAll(int fd, const std::string& path) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return fail(text::systemError("read", path, errno));
    }
    if (n == 0) return text;
    // Tested before appending, so the text never grows past the bound; a file of exactly
    // maxConfigSize bytes is still accepted. Counting what is read, and not asking for the file's
    // size, also covers devices and pipes, which report none.
    if (text.size() + static_cast<size_t>(n) > maxConfigSize) {
      return fail(text::systemError("read", path, EFBIG));
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view ConfigWarning::message() const {
  return kind == Kind::unknownKey ? "unknown configuration key" : "duration without a unit";
}

std::string ConfigWarning::text() const {
  if (kind == Kind::durationWithoutUnit) {
    return fmt::format("line {}: {} = {} is read as {}; write {}", line, key, value, readAs,
                       text::quote(hint));
  }
  std::string out = fmt::format("line {}: {} {}", line, message(), text::quote(key));
  // The hint is empty when no known key was near enough, and the message then ends at the key.
  if (!hint.empty()) out += "; did you mean " + text::quote(hint) + "?";
  return out;
}

Result<configType> decodeConfig(std::string_view text, std::vector<ConfigWarning>& warnings) {
  // Comes before the parser, so text that is refused here is never parsed.
  if (auto ok = checkKeyDepth(text); !ok) return std::unexpected(ok.error());
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(syntaxMessage(e));
  } catch (const std::exception& e) {
    return fail(std::string("toml: ") + e.what());
  }
  // Keys missing from the file leave the defaults of configType in place.
  configType config;
  Decoder decoder;
  if (auto ok = decoder.decodeTable(document, "", config, configFields); !ok) {
    return std::unexpected(ok.error());
  }
  // Assigned on success alone, replacing whatever the caller's vector held; after an error the
  // vector is unchanged.
  warnings = std::move(decoder).warnings();
  return config;
}

Result<configType> decodeConfig(std::string_view text) {
  std::vector<ConfigWarning> ignored;
  return decodeConfig(text, ignored);
}

Result<configType> loadConfig(const std::string& path, std::vector<ConfigWarning>& warnings) {
  // O_CLOEXEC keeps the descriptor from being passed on to a program started with exec while the
  // file is open.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    return fail("failed to open config file: " + text::systemError("open", path, errno));
  }
  auto text = readAll(file.fd, path);
  auto config = text ? decodeConfig(*text, warnings) : std::unexpected(text.error());
  if (!config) return fail("syntax error in config file " + path + ": " + config.error().message);
  return config;
}

Result<configType> loadConfig(const std::string& path) {
  std::vector<ConfigWarning> ignored;
  return loadConfig(path, ignored);
}

}  // namespace skerry::shell
