/*
 * Pins how configuration text becomes settings, errors and warnings. Decoding only fills the
 * records, so unknown keys pass and out-of-range values survive until IsValid is called on the
 * result; validate chains the two steps, warningsOf uses the decoding overload that also collects
 * warnings, and loadConfig puts file access in front. The tests are largely tables of input text
 * and expected text, so message wording, line numbers and key paths are part of what is checked.
 * Many rows build on the shared server text, where a key placed before it is a file-wide setting
 * and one placed after it belongs to that server.
 */
#include "shell/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell/temp_dir.hpp"

namespace skerry::shell {
namespace {

using namespace std::chrono_literals;

const std::string server = "[[Server]]\nName = \"db1\"\nConnStr = \"host=x\"\n";

// "" when the text decodes and validates, else the validation message.
std::string validate(const std::string& text) {
  const auto config = decodeConfig(text);
  // The prefix keeps a decoding failure distinct from a validation message, so a row also pins
  // which of the two stages refused the text.
  if (!config) return "decoding failed: " + config.error().message;
  const auto ok = config->IsValid();
  return ok ? "" : ok.error().message;
}

// Rows with several faults fix the order of the checks: a bad Refresh is reported before a bad
// ConnectTimeout, and a bad Refresh or Shard before the absence of servers. Within a server the
// name comes first, then the connection string.
TEST(configIsValid, reportsTheFirstProblem) {
  // 64 characters is the longest name accepted; the row that adds one more "n" is refused.
  const std::string name64(64, 'n');
  // Bounds are inclusive, so "12h" passes and "12h0m1s" fails. Zero counts as unset and escapes
  // the lower bound, while a negative value is reported against the upper one: "-1s" gives "must
  // be <= 5m0s". A bare integer is nanoseconds, so Refresh = 30 is 30ns and falls below 100ms,
  // whereas the timeouts have no such floor and accept 1. A fault in a server's own settings
  // carries the prefix server "db1", but a bad or repeated name is quoted by itself.
  const std::pair<std::string, std::string> cases[] = {
      {server, ""},
      {"Refresh = \"12h\"\n" + server, ""},
      {"Refresh = \"12h0m1s\"\n" + server, "invalid refresh of 12h0m1s, must be <= 12h0m0s"},
      {"ConnectTimeout = \"5m\"\n" + server, ""},
      {"ConnectTimeout = \"301s\"\n" + server, "invalid connect timeout of 5m1s, must be <= 5m0s"},
      {"QueryTimeout = \"-1s\"\n" + server, "invalid query timeout of -1s, must be <= 5m0s"},
      {"Refresh = 30\n" + server, "invalid refresh of 30ns, must be >= 100ms"},
      {"Refresh = \"100ms\"\n" + server, ""},
      {"Refresh = 0\n" + server + "Refresh = \"0s\"\n", ""},
      {"Refresh = \"99.999ms\"\nConnectTimeout = \"1h\"\n" + server,
       "invalid refresh of 99.999ms, must be >= 100ms"},
      {"ConnectTimeout = 1\nQueryTimeout = \"1ns\"\n" + server, ""},
      {"Refresh = \"-1ns\"\nConnectTimeout = \"1h\"\n",
       "invalid refresh of -1ns, must be <= 12h0m0s"},
      {"Refresh = \"30s\"\n", "no servers configured"},
      {"Server = []\n", "no servers configured"},
      {"[[Server]]\nConnStr = \"host=x\"\n", "invalid server name \"\""},
      {"[[Server]]\n", "invalid server name \"\""},
      {"[[Server]]\nName = \"" + name64 + "\"\nConnStr = \"x\"\n", ""},
      {"[[Server]]\nName = \"" + name64 + "n\"\nConnStr = \"x\"\n",
       "invalid server name \"" + name64 + "n\""},
      {"[[Server]]\nName = \"1db\"\nConnStr = \"x\"\n", "invalid server name \"1db\""},
      {"[[Server]]\nName = \"-db\"\nConnStr = \"x\"\n", "invalid server name \"-db\""},
      {"[[Server]]\nName = \" db\"\nConnStr = \"x\"\n", "invalid server name \" db\""},
      {"[[Server]]\nName = \"a\\\"b\\n\"\n", "invalid server name \"a\\\"b\\n\""},
      {"[[Server]]\nName = \"_a.b-9\"\nConnStr = \"x\"\n", ""},
      {"[[Server]]\nName = \"db1\"\nconn_str = \"host=x\"\n", "server \"db1\": empty connstr"},
      {"[[Server]]\nName = \"db1\"\nConnStr = \" \\t\\n\"\n", "server \"db1\": empty connstr"},
      {server + "Refresh = \"12h0m1s\"\n",
       "server \"db1\": invalid refresh of 12h0m1s, must be <= 12h0m0s"},
      {server + "ConnectTimeout = \"301s\"\n",
       "server \"db1\": invalid connect timeout of 5m1s, must be <= 5m0s"},
      {server + "QueryTimeout = -1000000000\n",
       "server \"db1\": invalid query timeout of -1s, must be <= 5m0s"},
      {server + "Refresh = \"12h\"\nConnectTimeout = \"5m\"\nQueryTimeout = \"5m\"\n", ""},
      {server + "Refresh = 1\nConnectTimeout = \"1h\"\n",
       "server \"db1\": invalid refresh of 1ns, must be >= 100ms"},
      {"Refresh = \"1s\"\n" + server + "Refresh = \"100ms\"\n", ""},
      {"QueryMode = \"prepared\"\n" + server + "QueryMode = \"simple\"\n", ""},
      {"QueryMode = \"Prepared\"\n" + server,
       "invalid query mode \"Prepared\", must be \"simple\" or \"prepared\""},
      {server + "QueryMode = \"extended\"\n",
       "server \"db1\": invalid query mode \"extended\", must be \"simple\" or \"prepared\""},
      {server + "QueryMode = 1\n",
       "decoding failed: toml: line 4 (last key \"Server.QueryMode\"): incompatible "
       "types: TOML value has type integer; destination has type "
       "string"},
      {"Shard = \"2/3\"\n" + server, ""},
      {"shard = \"0/1\"\n" + server, ""},
      {"Shard = \"3/3\"\n", "invalid shard \"3/3\", must be \"I/N\" with 0 <= I < N"},
      {"Shard = \"1/0\"\n" + server, "invalid shard \"1/0\", must be \"I/N\" with 0 <= I < N"},
      {"Shard = \"-1/3\"\n" + server, "invalid shard \"-1/3\", must be \"I/N\" with 0 <= I < N"},
      {"Shard = \" 1/3\"\n" + server, "invalid shard \" 1/3\", must be \"I/N\" with 0 <= I < N"},
      {"Shard = \"1/3/4\"\n" + server, "invalid shard \"1/3/4\", must be \"I/N\" with 0 <= I < N"},
      {"Shard = \"1\"\n" + server, "invalid shard \"1\", must be \"I/N\" with 0 <= I < N"},
      {"Shard = 1\n" + server,
       "decoding failed: toml: line 1 (last key \"Shard\"): incompatible types: TOML value has "
       "type integer; destination has type string"},
      {"History = \"24h\"\n" + server + "History = \"0s\"\n", ""},
      {"History = \"24h0m1s\"\n" + server, "invalid history of 24h0m1s, must be <= 24h0m0s"},
      {"History = \"-1s\"\n" + server, "invalid history of -1s, must be <= 24h0m0s"},
      {server + "History = \"999ms\"\n", "server \"db1\": invalid history of 999ms, must be >= 1s"},
      {server + "History = \"1h\"\n", ""},
      {server + "History = \"one hour\"\n",
       "decoding failed: toml: line 4 (last key \"Server.History\"): time: invalid duration "
       "\"one hour\""},
      {server + "Tags = [\"a\", \"A\"]\n", ""},
      {server + "Tags = [\"a\", \"b\", \"a\"]\n", "server \"db1\": duplicate tag \"a\""},
      {server + "Tags = [\"a\", \"b c\"]\n", "server \"db1\": invalid tag \"b c\""},
      {server + "Tags = [\"a\", \"a\", \"\"]\n", "server \"db1\": duplicate tag \"a\""},
      {server + "Tags = [\"\"]\n", "server \"db1\": invalid tag \"\""},
      // Later servers are checked too, and a bad name comes before the rest.
      {server + "[[Server]]\nName = \"9\"\nRefresh = \"13h\"\n", "invalid server name \"9\""},
      {server + "[[Server]]\nName = \"db1\"\nRefresh = \"13h\"\n", "server \"db1\": empty connstr"},
      // A repeated name is reported at its second server, after that server's own checks.
      {server + server, "duplicate server name \"db1\""},
      {server + "[[Server]]\nName = \"DB1\"\nConnStr = \"x\"\n", ""},
      {server + "[[Server]]\nName = \"db2\"\nConnStr = \"x\"\n" + server +
           "[[Server]]\nName = \"9\"\n",
       "duplicate server name \"db1\""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // identifies the row that failed.
  for (const auto& [text, message] : cases) EXPECT_EQ(validate(text), message) << text;
}

// Mixes key spellings, units and nested tables in one text to show that each value lands in the
// right record. The [server.extra] table belongs to the first server, and the next [[server]]
// header starts the second.
TEST(decodeConfig, fillsTheRecordsInFileOrder) {
  const auto config = decodeConfig(
      "refresh = \"1m30s\"\n"
      "CONNECTTIMEOUT = 30\n"
      "queryTimeout = \"0\"\n"
      "other = { nested = [1, 2] }\n"
      "[[server]]\n"
      "name = \"first\"\n"
      "connStr = \"host=a\"\n"
      "tags = [\"x\", \"y\"]\n"
      "queryTimeout = \"1.5s\"\n"
      "[server.extra]\n"
      "ignored = true\n"
      "[[server]]\n"
      "Name = \"second\"\n"
      "ConnStr = \"postgres://b/db\"\n"
      "connect_timeout = \"1x\"\n");
  // A fatal check, because the lines below dereference config and that needs a value.
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->Refresh, 90s);
  // The bare 30 in the text is read as nanoseconds, not seconds.
  EXPECT_EQ(config->ConnectTimeout, 30ns);
  // The string "0" is accepted without a unit, unlike "30", which is refused for lacking one.
  EXPECT_EQ(config->QueryTimeout, 0ns);
  // Must stop the test on a wrong count, since the checks below index both servers.
  ASSERT_EQ(config->Server.size(), 2u);
  EXPECT_EQ(config->Server[0].Name, "first");
  EXPECT_EQ(config->Server[0].ConnStr, "host=a");
  EXPECT_EQ(config->Server[0].Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(config->Server[0].QueryTimeout, 1500ms);
  EXPECT_EQ(config->Server[1].Name, "second");
  EXPECT_EQ(config->Server[1].ConnStr, "postgres://b/db");
  // The text gives connect_timeout the malformed duration "1x". Case is ignored in key matching
  // but underscores are not, so the key sets nothing, its value is never parsed as a duration and
  // the field stays zero.
  EXPECT_EQ(config->Server[1].ConnectTimeout, 0ns);
  EXPECT_TRUE(config->Server[1].Tags.empty());
}

// An exact spelling wins wherever it stands in the table: both orders of Name and name give
// "exact". With only folded spellings, NAME followed by name gives "first". The na_me row shows
// that an underscore prevents a match.
TEST(decodeConfig, matchesKeysByNameThenIgnoringCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"name = \"a\"\n", "a"},
      {"Name = \"a\"\n", "a"},
      {"NAME = \"a\"\n", "a"},
      {"Name = \"exact\"\nname = \"folded\"\n", "exact"},
      {"name = \"folded\"\nName = \"exact\"\n", "exact"},
      {"NAME = \"first\"\nname = \"second\"\n", "first"},
      {"na_me = \"a\"\n", ""},
  };
  for (const auto& [body, name] : cases) {
    // These bodies have no ConnStr, and one sets no Name either, yet decoding succeeds: required
    // fields are a matter for IsValid.
    const auto config = decodeConfig("[[Server]]\n" + body);
    ASSERT_TRUE(config.has_value()) << body << config.error().message;
    EXPECT_EQ(config->Server.at(0).Name, name) << body;
  }
  // An inline array of tables must fill the same records as [[Server]] headers do.
  const auto inline_ = decodeConfig("Server = [{Name = \"a\", ConnStr = \"b\"}]\n");
  ASSERT_TRUE(inline_.has_value());
  EXPECT_EQ(inline_->Server.at(0).ConnStr, "b");
  // Differently cased server tables are different keys; only one sets the field.
  const auto both = decodeConfig("[[server]]\nName = \"folded\"\n[[Server]]\nName = \"exact\"\n");
  ASSERT_TRUE(both.has_value());
  // A size of one shows that the two arrays are not joined; the exactly spelled key replaces the
  // folded one as a whole.
  ASSERT_EQ(both->Server.size(), 1u);
  EXPECT_EQ(both->Server[0].Name, "exact");
}

TEST(decodeConfig, namesLineAndKeyOfAWrongValue) {
  // "3000000h" is well formed but overflows: 3,000,000 hours are about 1.08e19 nanoseconds, and a
  // signed 64-bit count ends near 9.22e18. It must be refused rather than wrap. A single [Server]
  // table is refused too, because the field takes an array of tables.
  const std::pair<std::string, std::string> cases[] = {
      {"Refresh = true\n",
       "toml: line 1 (last key \"Refresh\"): incompatible types: TOML value has type boolean; "
       "destination has type duration"},
      {"\nQueryTimeout = 1.5\n",
       "toml: line 2 (last key \"QueryTimeout\"): incompatible types: TOML value has type float; "
       "destination has type duration"},
      {"Refresh = 1979-05-27\n",
       "toml: line 1 (last key \"Refresh\"): incompatible types: TOML value has type local date; "
       "destination has type duration"},
      {"Refresh = \"abc\"\n",
       "toml: line 1 (last key \"Refresh\"): time: invalid duration \"abc\""},
      {"Refresh = \"30\"\n",
       "toml: line 1 (last key \"Refresh\"): time: missing unit in duration \"30\""},
      {"Refresh = \"3000000h\"\n",
       "toml: line 1 (last key \"Refresh\"): time: invalid duration \"3000000h\""},
      {"\n\n[[Server]]\nName = 5\n",
       "toml: line 4 (last key \"Server.Name\"): incompatible types: TOML value has type integer; "
       "destination has type string"},
      {"[[server]]\nrefresh = \"1d\"\n",
       "toml: line 2 (last key \"server.refresh\"): time: unknown unit \"d\" in duration \"1d\""},
      {"[[Server]]\nTags = \"a\"\n",
       "toml: line 2 (last key \"Server.Tags\"): incompatible types: TOML value has type string; "
       "destination has type array of strings"},
      {"[[Server]]\nTags = [\n  \"a\",\n  1,\n]\n",
       "toml: line 4 (last key \"Server.Tags\"): incompatible types: TOML value has type integer; "
       "destination has type string"},
      {"Server = \"db\"\n",
       "toml: line 1 (last key \"Server\"): incompatible types: TOML value has type string; "
       "destination has type array of tables"},
      {"[Server]\nName = \"db\"\n",
       "toml: line 1 (last key \"Server\"): incompatible types: TOML value has type table; "
       "destination has type array of tables"},
      {"Server = [{}, 1]\n",
       "toml: line 1 (last key \"Server\"): incompatible types: TOML value has type integer; "
       "destination has type table"},
  };
  for (const auto& [text, message] : cases) {
    const auto config = decodeConfig(text);
    // The message may only be read from a failed result, so a text that decodes unexpectedly has
    // to end the test here.
    ASSERT_FALSE(config.has_value()) << text;
    EXPECT_EQ(config.error().message, message);
  }
}

TEST(decodeConfig, namesTheLineOfASyntaxError) {
  // The integer is 2^63, one more than a signed 64-bit value holds. The row with an embedded NUL
  // passes its length, 13, because a string built from the bare literal would end at the NUL and
  // lose the rest. The byte 0xff can't occur in UTF-8, and the long run of brackets checks that
  // deep array nesting ends in an error instead of exhausting the stack.
  const std::pair<std::string, std::string> cases[] = {
      {"a = 1\nb = \n", "toml: line 2, "},
      {"Refresh = 9223372036854775808\n", "toml: line 1, "},
      {"[[Server]]\nName = \"x\"\nName = \"y\"\n", "toml: line 3, "},
      {std::string("Name = \"a\0b\"\n", 13), "toml: line 1, "},
      {"\n\nName = \"\xff\"\n", "toml: line 3, "},
      {"x = [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
       "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
       "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
       "toml: line 1, "},
  };
  for (const auto& [text, prefix] : cases) {
    const auto config = decodeConfig(text);
    ASSERT_FALSE(config.has_value()) << text;
    // Only the position is compared; what follows it is free to change.
    EXPECT_TRUE(config.error().message.starts_with(prefix)) << config.error().message;
    // Requires more than ten further characters, so an error that gives a position but no
    // explanation fails.
    EXPECT_GT(config.error().message.size(), prefix.size() + 10) << config.error().message;
  }
}

// The warnings of decoding text, each as its sentence.
std::vector<std::string> warningsOf(const std::string& text) {
  std::vector<ConfigWarning> warnings;
  const auto config = decodeConfig(text, warnings);
  // Warnings gathered before a failure are dropped here and the error stands alone, as in the row
  // where Refresh = 43200 precedes a QueryTimeout without a unit.
  if (!config) return {"decoding failed: " + config.error().message};
  std::vector<std::string> out;
  for (const auto& w : warnings) out.push_back(w.text());
  return out;
}

// A key counts as known if it matches a field in any casing, even when another spelling supplied
// the value; that is why the first row, with its extra connStr and NAME, expects no warnings.
// Suggestions use the field's own spelling without the table path, and a key that resembles no
// field, such as Url, gets none.
TEST(decodeConfig, warnsOfKeysThatSetNothingAndOfDurationsWithoutAUnit) {
  using Lines = std::vector<std::string>;
  // The duration hint depends on the key's range. ConnectTimeout = 300 would be five minutes as
  // seconds, just within the limit, so "300s" is offered; QueryTimeout = 301 would exceed it, so
  // the hint keeps the present meaning, "301ns". Likewise 30000000000 can't be meant as seconds
  // for a refresh and becomes "30s", the same duration with a unit.
  const std::pair<std::string, Lines> cases[] = {
      {"refresh = \"1m\"\nSERVER = []\n" + server + "connStr = \"y\"\nNAME = \"z\"\n", {}},
      {"Refesh = \"1m\"\n",
       {"line 1: unknown configuration key \"Refesh\"; did you mean \"Refresh\"?"}},
      {"[[Servers]]\nName = \"db1\"\n",
       {"line 1: unknown configuration key \"Servers\"; did you mean \"Server\"?"}},
      {server + "Tgas = [\"a\"]\nconn_str = \"x\"\nconnect_timeout = \"1s\"\nUrl = \"x\"\n",
       {"line 4: unknown configuration key \"Server.Tgas\"; did you mean \"Tags\"?",
        "line 5: unknown configuration key \"Server.conn_str\"; did you mean \"ConnStr\"?",
        "line 6: unknown configuration key \"Server.connect_timeout\"; did you mean "
        "\"ConnectTimeout\"?",
        "line 7: unknown configuration key \"Server.Url\""}},
      // An unknown table is one key, whatever it holds.
      {"other = { nested = [1, 2] }\n[[server]]\n[server.extra]\nRefresh = 10\n",
       {"line 1: unknown configuration key \"other\"",
        "line 3: unknown configuration key \"server.extra\""}},
      // In file order: by line, then by column, across tables.
      {"Server = [{Tgas = [], Nmae = \"a\"}]\nRefesh = 1\n[Other]\n",
       {"line 1: unknown configuration key \"Server.Tgas\"; did you mean \"Tags\"?",
        "line 1: unknown configuration key \"Server.Nmae\"; did you mean \"Name\"?",
        "line 2: unknown configuration key \"Refesh\"; did you mean \"Refresh\"?",
        "line 3: unknown configuration key \"Other\""}},
      {server + "Tgas = []\n" + server + "Tgas = []\n",
       {"line 4: unknown configuration key \"Server.Tgas\"; did you mean \"Tags\"?",
        "line 8: unknown configuration key \"Server.Tgas\"; did you mean \"Tags\"?"}},
      // The hint: the number as seconds where the key allows that, else the
      // same duration with a unit. Zero is zero in any unit.
      {"Refresh = 10\nConnectTimeout = 300\nQueryTimeout = 301\n",
       {"line 1: Refresh = 10 is read as 10ns; write \"10s\"",
        "line 2: ConnectTimeout = 300 is read as 300ns; write \"300s\"",
        "line 3: QueryTimeout = 301 is read as 301ns; write \"301ns\""}},
      {"[[server]]\nrefresh = 30000000000\nqueryTimeout = -5\nConnectTimeout = 0\n",
       {"line 2: server.refresh = 30000000000 is read as 30s; write \"30s\"",
        "line 3: server.queryTimeout = -5 is read as -5ns; write \"-5ns\""}},
      {"Refresh = 43200\nQueryTimeout = \"10\"\n",
       {"decoding failed: toml: line 2 (last key \"QueryTimeout\"): time: missing unit in "
        "duration \"10\""}},
  };
  // Comparing whole lists also catches extra warnings and a wrong order.
  for (const auto& [text, lines] : cases) EXPECT_EQ(warningsOf(text), lines) << text;
}

// Covers the separate fields behind the sentence that text() builds, for both kinds of warning.
TEST(decodeConfig, givesEachWarningItsLogFields) {
  std::vector<ConfigWarning> warnings;
  ASSERT_TRUE(decodeConfig("\n[[Server]]\nTgas = []\nRefresh = 10\nUrl = \"x\"\n", warnings));
  // The indexing below needs all three entries, so a different count ends the test.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].message(), "unknown configuration key");
  EXPECT_EQ(warnings[0].key, "Server.Tgas");
  EXPECT_EQ(warnings[0].line, 3);
  EXPECT_EQ(warnings[0].hint, "Tags");
  // An unknown key has no value to interpret, so readAs is empty and hint holds a field name. For
  // a duration without a unit, readAs holds the current meaning and hint the replacement value.
  EXPECT_EQ(warnings[0].readAs, "");
  EXPECT_EQ(warnings[1].message(), "duration without a unit");
  EXPECT_EQ(warnings[1].key, "Server.Refresh");
  EXPECT_EQ(warnings[1].line, 4);
  EXPECT_EQ(warnings[1].readAs, "10ns");
  EXPECT_EQ(warnings[1].hint, "10s");
  EXPECT_EQ(warnings[2].key, "Server.Url");
  // An empty hint means that no similar field was found; the sentence then leaves out its "did you
  // mean" part.
  EXPECT_EQ(warnings[2].hint, "");
}

// LongQuery exists both file-wide and per server, while the health limits have one table for the
// whole file. The [Health] header closes the server table before it, so the keys that follow don't
// end up in the server.
TEST(decodeConfig, readsTheHealthLimitsAndTheLongQueryLimit) {
  const auto config =
      decodeConfig("LongQuery = \"2m\"\n" + server +
                   "LongQuery = \"5s\"\n[Health]\nreplicationLag = \"30s\"\nLongQueries = 3\n"
                   "InactiveSlotWAL = 1048576\n");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->LongQuery, 2min);
  EXPECT_EQ(config->Server[0].LongQuery, 5s);
  // The decoded table holds what the file sets; effective() yields the limits with defaults filled
  // in, so the checks below go through its result.
  const auto limits = config->Health.effective();
  EXPECT_EQ(limits.ReplicationLag, 30s);
  EXPECT_EQ(limits.LongQueries, 3);
  EXPECT_EQ(limits.InactiveSlotWAL, 1048576);
  // What the file leaves out keeps its built-in default.
  EXPECT_EQ(limits.BlockedFor, defaultHealth.BlockedFor);
  EXPECT_EQ(limits.WraparoundAge, defaultHealth.WraparoundAge);

  // LongQuery accepts 1s to 168h, both ends included judging by the "<=" and ">=" in the messages,
  // and a negative duration is again reported against the upper bound. Errors in the table name
  // the dotted key, such as Health.BlockedFor, and plain integer limits are checked for being at
  // least 0.
  const std::pair<std::string, std::string> invalid[] = {
      {server + "LongQuery = \"-1s\"\n",
       "server \"db1\": invalid long query of -1s, must be <= 168h0m0s"},
      {"LongQuery = \"169h\"\n" + server, "invalid long query of 169h0m0s, must be <= 168h0m0s"},
      {server + "LongQuery = \"999ms\"\n",
       "server \"db1\": invalid long query of 999ms, must be >= 1s"},
      {"[Health]\nBlockedFor = \"-5s\"\n" + server,
       "invalid Health.BlockedFor of -5s, must be <= 168h0m0s"},
      {"[Health]\nWraparoundAge = -1\n" + server,
       "invalid Health.WraparoundAge of -1, must be >= 0"},
      {"[Health]\nLongQueries = \"3\"\n" + server,
       "decoding failed: toml: line 2 (last key \"Health.LongQueries\"): incompatible types: TOML "
       "value has type string; destination has type integer"},
      {"Health = 1\n" + server,
       "decoding failed: toml: line 1 (last key \"Health\"): incompatible types: TOML value has "
       "type integer; destination has type table"},
  };
  for (const auto& [text, message] : invalid) EXPECT_EQ(validate(text), message) << text;

  // No server is needed in this text because warningsOf decodes without validating. The path in
  // the warning includes the table, but the suggestion is the bare field name.
  EXPECT_EQ(warningsOf("[Health]\nReplicatonLag = \"1m\"\nIdleInTransaction = 60\n"),
            (std::vector<std::string>{
                "line 2: unknown configuration key \"Health.ReplicatonLag\"; did you mean "
                "\"ReplicationLag\"?",
                "line 3: Health.IdleInTransaction = 60 is read as 60ns; write \"60s\""}));
}

// Such keys overflowed the stack inside the TOML library.
TEST(decodeConfig, refusesDeeplyNestedKeys) {
  // Builds a key of 35000 segments, about 70,000 characters, since the loop adds 34999 to the
  // first.
  std::string deep = "a";
  for (int i = 1; i < 35000; ++i) deep += ".a";
  // The column is that of the dot opening level 65. Segments are one letter each, so the dot after
  // segment k is at column 2k of the key. In the first row the Server table already counts as one
  // level, giving the dot after segment 63, column 126. The header has no table above it, so it is
  // the dot after segment 64, moved one place by the bracket: 129. In the third, x is one level
  // and "x = {" takes five columns: 5 + 126 = 131.
  const std::pair<std::string, std::string> cases[] = {
      {server + deep + " = 1\n", "toml: line 4, column 126: key nested deeper than 64 levels"},
      {"[" + deep + "]\n", "toml: line 1, column 129: key nested deeper than 64 levels"},
      {"x = {" + deep + " = 1}\n", "toml: line 1, column 131: key nested deeper than 64 levels"},
  };
  for (const auto& [text, message] : cases) {
    const auto config = decodeConfig(text);
    // Prints only the start of the text, which would otherwise flood the output with the whole
    // key.
    ASSERT_FALSE(config.has_value()) << text.substr(0, 100);
    EXPECT_EQ(config.error().message, message);
  }
}

// Decoding must keep all tags, in order and with repeats; the repeat is an error only in IsValid.
// As it is the last element, a check that compared each tag with those before it would need about
// five billion comparisons to get there.
TEST(decodeConfig, takesManyTags) {
  std::string text = server + "Tags = [";
  for (int i = 0; i < 100000; ++i) text += "\"t" + std::to_string(i) + "\", ";
  // The loop leaves a trailing comma and space, so the repeated "t0" completes the array as
  // element 100001.
  const auto config = decodeConfig(text + "\"t0\"]\n");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  ASSERT_EQ(config->Server.at(0).Tags.size(), 100001u);
  EXPECT_EQ(config->Server[0].Tags[99999], "t99999");
  EXPECT_EQ(config->IsValid().error().message, "server \"db1\": duplicate tag \"t0\"");
}

// GoogleTest builds a new fixture object for each test, so the tests using it don't share a dir_
// member.
class loadConfigTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(loadConfigTest, decodesAFile) {
  // The three leading bytes are the UTF-8 byte order mark that some editors write. The file must
  // still load, with the comment and the table after the mark read normally.
  const auto path = dir_.write("ok.toml", "\xef\xbb\xbf# comment\n" + server);
  const auto config = loadConfig(path);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->Server.at(0).Name, "db1");
}

// The two prefixes separate a file that could not be opened from one that was opened but not
// understood. A directory falls in the second group: opening it succeeds and the read is what
// fails.
TEST_F(loadConfigTest, tellsOpenFromDecodeFailures) {
  const std::string missing = (dir_.path() / "missing.toml").string();
  const std::string dir = dir_.path().string();
  // The literal is split after \x7f because E is a hexadecimal digit and would otherwise be taken
  // into the escape. The length 9 is given explicitly so that the NUL after ELF doesn't cut the
  // content short.
  const std::string garbage = dir_.write("garbage.toml", std::string("\x7f"
                                                                     "ELF\0\x01\x02\xff\xfe",
                                                                     9));
  // /dev/zero never reaches an end, so this row only finishes if the reader stops at a size limit
  // instead of reading until end of file.
  const std::pair<std::string, std::string> cases[] = {
      {missing, "failed to open config file: open " + missing + ": no such file or directory"},
      {dir, "syntax error in config file " + dir + ": read " + dir + ": is a directory"},
      {"/dev/zero", "syntax error in config file /dev/zero: read /dev/zero: file too large"},
      {garbage, "syntax error in config file " + garbage + ": toml: line 1, "},
  };
  for (const auto& [path, message] : cases) {
    const auto config = loadConfig(path);
    ASSERT_FALSE(config.has_value()) << path;
    // Compares the beginning only, because the message for the garbage file goes on with the
    // parser's own description.
    EXPECT_TRUE(config.error().message.starts_with(message)) << config.error().message;
  }
}

TEST_F(loadConfigTest, reportsAnUnreadableFileAsNotOpened) {
  // Permission bits don't stop root from reading, so the open would succeed and the expected error
  // would never appear.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const auto path = dir_.write("secret.toml", server);
  // Clears the owner's read bit as well, which is what makes the open fail for the very user who
  // created the file.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  const auto config = loadConfig(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message,
            "failed to open config file: open " + path + ": permission denied");
}

}  // namespace
}  // namespace skerry::shell
