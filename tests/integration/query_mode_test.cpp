#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "model/server_data.hpp"
#include "section_runner.hpp"
#include "support/cluster.hpp"

namespace skerry::collector {
namespace {

using namespace std::chrono_literals;

class QueryModeOnEveryMajor : public ::testing::TestWithParam<int> {};

// A snapshot's JSON without what depends on when it was taken.
nlohmann::ordered_json timeless(const model::serverData& d) {
  auto text = model::toJson(d);
  EXPECT_TRUE(text.has_value());
  auto json = nlohmann::ordered_json::parse(text.value_or("{}"));
  for (const char* key : {"fetched_at", "next_at", "tps"}) json.erase(key);
  return json;
}

// The same server state read through prepared statements sent ahead in a
// pipeline gives the snapshot that the simple protocol gives, member for
// member. The third cycle of each is compared: the prepared collector's
// first cycle prepares, its second and third send every statement ahead.
TEST_P(QueryModeOnEveryMajor, preparedStatementsGiveTheSnapshotOfTheSimpleProtocol) {
  auto cluster = test::mustStart(GetParam());
  test::SectionRunner simple(cluster.connStr(), 10s, shell::querySimple);
  test::SectionRunner prepared(cluster.connStr(), 10s, shell::queryPrepared);
  // Autovacuum may change a count between the two reads; a few rounds
  // ride that out, a real difference stays in all of them.
  nlohmann::ordered_json a;
  nlohmann::ordered_json b;
  for (int round = 0; round < 3; ++round) {
    std::shared_ptr<const model::serverData> s;
    std::shared_ptr<const model::serverData> p;
    for (int cycle = 0; cycle < 3; ++cycle) {
      s = simple.collect();
      p = prepared.collect();
    }
    ASSERT_TRUE(s && p);
    ASSERT_EQ(p->Error, "");
    a = timeless(*s);
    b = timeless(*p);
    if (a == b) break;
  }
  EXPECT_EQ(a.dump(1), b.dump(1));
  EXPECT_NE(a["version_num"], nullptr);
  EXPECT_NE(a["vacuum_count"], -1);
}

INSTANTIATE_TEST_SUITE_P(majors, QueryModeOnEveryMajor, ::testing::ValuesIn(test::testMajors()),
                         [](const auto& param) { return "pg" + std::to_string(param.param); });

}  // namespace
}  // namespace skerry::collector
