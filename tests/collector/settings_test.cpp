/*
 * Checks how a row of server settings becomes a metric: a name with a prefix and a unit suffix, a
 * numeric value in base units, and a help text that mentions the conversion. settingValueOf yields
 * nothing for a setting that can't be given as a number, so its result has to be tested before
 * use. The name and help are stored once and shared between results, while the value belongs to
 * each result.
 */
#include "collector/settings.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace skerry::collector {
namespace {

TEST(settingValueOf, convertsUnitsAsTheExporterDoes) {
  // A unit such as "8kB" carries its own factor: 4096 * 8 * 1024 is 33554432 bytes. Minutes and
  // milliseconds both end up as seconds, 1440 min as 86400 and 2 ms as 0.002. Booleans become 1
  // and 0 without a suffix. A -1 is passed on unscaled but still gets the suffix and the help
  // note, since these depend on the unit and not on the value.
  const struct {
    std::string_view name, setting, unit, vartype;
    std::string_view metricName;
    double value;
    std::string_view help;
  } cases[] = {
      {"max_connections", "100", "", "integer", "pg_settings_max_connections", 100, "d"},
      {"fsync", "on", "", "bool", "pg_settings_fsync", 1, "d"},
      {"ssl", "off", "", "bool", "pg_settings_ssl", 0, "d"},
      {"autovacuum_vacuum_scale_factor", "0.2", "", "real",
       "pg_settings_autovacuum_vacuum_scale_factor", 0.2, "d"},
      // Blocks of 8 kB, and a unit in bytes that is a multiple of another.
      {"shared_buffers", "4096", "8kB", "integer", "pg_settings_shared_buffers_bytes", 33554432,
       "d [Units converted to bytes.]"},
      {"work_mem", "4096", "kB", "integer", "pg_settings_work_mem_bytes", 4194304,
       "d [Units converted to bytes.]"},
      {"min_wal_size", "80", "MB", "integer", "pg_settings_min_wal_size_bytes", 83886080,
       "d [Units converted to bytes.]"},
      {"log_rotation_age", "1440", "min", "integer", "pg_settings_log_rotation_age_seconds", 86400,
       "d [Units converted to seconds.]"},
      {"vacuum_cost_delay", "2", "ms", "real", "pg_settings_vacuum_cost_delay_seconds", 0.002,
       "d [Units converted to seconds.]"},
      {"checkpoint_timeout", "300", "s", "integer", "pg_settings_checkpoint_timeout_seconds", 300,
       "d [Units converted to seconds.]"},
      // -1 means "off" or "no limit" whatever the unit.
      {"log_min_duration_statement", "-1", "ms", "integer",
       "pg_settings_log_min_duration_statement_seconds", -1, "d [Units converted to seconds.]"},
      {"temp_file_limit", "-1", "kB", "integer", "pg_settings_temp_file_limit_bytes", -1,
       "d [Units converted to bytes.]"},
      // A customised option's dot is no metric-name character.
      {"pg_stat_statements.max", "5000", "", "integer", "pg_settings_pg_stat_statements_max", 5000,
       "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = settingValueOf(c.name, c.setting, c.unit, c.vartype, "d");
    // The lines below dereference the result, so the test has to stop here if there is none.
    ASSERT_TRUE(v);
    EXPECT_EQ(v->metricName(), c.metricName);
    EXPECT_DOUBLE_EQ(v->value, c.value);
    EXPECT_EQ(v->help(), c.help);
  }
}

// A help text in the Prometheus format ends at its line break, and a backslash starts an escape
// there. The real newline must therefore come out as a backslash and an "n", and a single
// backslash as two.
TEST(settingValueOf, escapesWhatWouldBreakTheHelpLine) {
  const auto v = settingValueOf("x.y", "1", "", "integer", "a \\ b\nc");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->help(), "a \\\\ b\\nc");
}

// The whole text has to parse, so "12abc" is refused instead of being read as 12, and an empty
// text is not taken as 0. The last case is of another sort: 14400 is a number, with the unit and
// type that log_rotation_age has when it converts, yet this setting is skipped.
TEST(settingValueOf, skipsWhatIsNoNumber) {
  EXPECT_FALSE(settingValueOf("datestyle", "ISO, MDY", "", "string", "d"));
  EXPECT_FALSE(settingValueOf("wal_level", "replica", "", "enum", "d"));
  EXPECT_FALSE(settingValueOf("x", "", "", "integer", "d"));
  EXPECT_FALSE(settingValueOf("x", "12abc", "", "integer", "d"));
  EXPECT_FALSE(settingValueOf("x", "maybe", "", "bool", "d"));
  EXPECT_FALSE(settingValueOf("wal_summary_keep_time", "14400", "min", "integer", "d"));
}

// Every server of one version reads the same few hundred names and texts:
// they are held once, however many servers read them.
TEST(settingValueOf, holdsEachNameAndHelpOnce) {
  const auto a = settingValueOf("shared_buffers", "16384", "8kB", "integer", "Sets buffers.");
  const auto b = settingValueOf("shared_buffers", "4096", "8kB", "integer", "Sets buffers.");
  const auto c = settingValueOf("shared_buffers", "4096", "8kB", "integer", "Other text.");
  ASSERT_TRUE(a && b && c);
  // The values 16384 and 4096 differ while the text is shared, so the value is no part of what is
  // stored once. The next check has the same name with another description, which shows that name
  // and help are held as one unit: sharing by name alone would give the wrong help.
  EXPECT_EQ(a->text, b->text);
  EXPECT_NE(a->text, c->text);
  EXPECT_DOUBLE_EQ(b->value, 4096.0 * 8192);
}

}  // namespace
}  // namespace skerry::collector
