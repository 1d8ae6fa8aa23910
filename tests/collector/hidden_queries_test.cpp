/*
 * Checks the rewriting of SQL statements so that the server returns a fixed marker in place of
 * query texts. hideQueryColumns does the rewriting on the statement's text, and statementFor
 * chooses between the given statement and its rewritten form, which must stay valid for as long as
 * callers hold a view of it.
 */
#include "collector/hidden_queries.hpp"

#include <gtest/gtest.h>

#include <string>

namespace skerry::collector {
namespace {

// The CASE keeps NULL as NULL, so a COALESCE around the column still takes its fallback, and a
// missing text stays distinct from a hidden one.
const std::string hidden = "(CASE WHEN query IS NULL THEN NULL ELSE '(hidden)' END)";

// The whole qualified reference goes into the NULL test, in its original letter case; replacing
// just its last part would leave a dangling "A." in the statement.
std::string hiddenOf(const std::string& ref) {
  return "(CASE WHEN " + ref + " IS NULL THEN NULL ELSE '(hidden)' END)";
}

TEST(hideQueryColumns, replacesEveryQueryColumnAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT query FROM pg_stat_activity", "SELECT " + hidden + " FROM pg_stat_activity"},
      {"SELECT COALESCE(query, '') AS query FROM a",
       "SELECT COALESCE(" + hidden + ", '') AS query FROM a"},
      {"SELECT A.query, blocked_activity.query AS q",
       "SELECT " + hiddenOf("A.query") + ", " + hiddenOf("blocked_activity.query") + " AS q"},
      {"SELECT pg_catalog.pg_stat_activity.query",
       "SELECT " + hiddenOf("pg_catalog.pg_stat_activity.query")},
      {"SELECT A.QUERY", "SELECT " + hiddenOf("A.QUERY")},
      // Other names that begin or end alike, aliases, literals, quoted
      // names and comments stay.
      {"SELECT A.query_start, query_id, myquery, A.query_start AS query",
       "SELECT A.query_start, query_id, myquery, A.query_start AS query"},
      {"SELECT x AS\n\tquery, 'query', 'it''s query', \"query\" -- query\n/* query */",
       "SELECT x AS\n\tquery, 'query', 'it''s query', \"query\" -- query\n/* query */"},
      {"", ""},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(hideQueryColumns(sql), want) << sql;
}

// statementFor returns a view, so what matters is where the text lives as well as what it says.
// Comparing data() pointers shows that nothing is copied when hiding is off, and that a second
// call with hiding on finds the text made by the first.
TEST(statementFor, givesOneLastingTextPerStatement) {
  static constexpr std::string_view sql = "SELECT query FROM pg_stat_activity";
  EXPECT_EQ(statementFor(sql, false).data(), sql.data());
  const std::string_view first = statementFor(sql, true);
  EXPECT_EQ(first, "SELECT " + hidden + " FROM pg_stat_activity");
  EXPECT_EQ(statementFor(sql, true).data(), first.data());
}

}  // namespace
}  // namespace skerry::collector
