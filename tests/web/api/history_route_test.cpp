/*
 * Tests how stored samples become time buckets and JSON columns, for one server and for the whole
 * fleet. The fixture fills one History per server and puts it in the HistoryTable through a
 * Registration, which keeps the entry there while it lives. Its tests call the handlers directly
 * with a fixed clock, so bucket times and rates can be worked out by hand. Counters come back as
 * rates per second, gauges as levels, and missing data as null. The base-path test goes through
 * the Router and uses the real clock.
 */
#include "web/api/history_route.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/config.hpp"
#include "ts/history.hpp"
#include "ts/history_table.hpp"
#include "web/test_server.hpp"

namespace skerry::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::system_clock;

// A multiple of 10, 30 and 1200 but not of 86400, so at the first three steps a bucket starts
// exactly here, and at a step of a day it starts 28800 s earlier.
constexpr std::int64_t now = 1'800'000'000;
// Column positions are looked up by name, so the tests hold if the series are reordered.
const std::size_t transactions = *ts::historySeriesIndex("transactions");
const std::size_t active = *ts::historySeriesIndex("backends_active");

Clock::time_point at(std::int64_t secs) {
  return Clock::time_point(std::chrono::seconds(secs));
}

// Two servers at a 10 s refresh over the last minute: "a" with 100
// transactions a cycle (none at now-30: a failed cycle), "b" with 10 and the
// tag "blue".
class HistoryRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string name : {"a", "b"}) {
      auto h = std::make_shared<ts::History>(1h, ts::historySeriesCount);
      for (std::int64_t t = now - 60; t <= now; t += 10) {
        // The counter below is worked out from t, so it runs on through the skipped cycle, as a
        // real server's would.
        if (name == "a" && t == now - 30) continue;
        // Series left empty in the row are missing values, not zeros, and show up as null columns.
        std::vector<std::optional<double>> row(ts::historySeriesCount);
        const double n = static_cast<double>(t - (now - 60)) / 10;
        // A running total rather than an amount per cycle: "a" reads 0, 100, 200, then 400, 500,
        // 600.
        row[transactions] = (name == "a" ? 100 : 10) * n;
        row[active] = n;
        h->Append(at(t), row);
      }
      // The 10 s given here is the step a request gets when it names none.
      registrations.emplace_back(table, name, ts::HistoryTable::Entry{h, 10s});
    }
    tags["b"] = {"blue"};
  }

  // The clock is now + 5, in the middle of a bucket, so the last bucket still starts at now.
  Response one(const std::string& query, const std::string& name = "a") {
    return call(
        "/api/v1/history/" + name + query,
        [&](const Request& r) { return handleServerHistory(r, table, at(now + 5)); }, name);
  }
  Response fleet(const std::string& query) {
    return call("/api/v1/history" + query,
                [&](const Request& r) { return handleFleetHistory(r, table, tags, at(now + 5)); });
  }

  // Goes past the Router, so the path value that a match would fill in is set by hand; the handler
  // takes the server's name from there. The fleet calls leave it empty.
  template <class F>
  Response call(const std::string& target, F&& handler, const std::string& name = "") {
    msg = RequestMessage(http::verb::get, target, 11);
    auto req = makeRequest(msg, "127.0.0.1:4000");
    EXPECT_TRUE(req.has_value());
    req->values = {{"name", name}};
    return handler(*req);
  }

  static json body(const Response& res) {
    EXPECT_EQ(res.result(), http::status::ok) << res.body().view();
    return json::parse(res.body().view());
  }

  testing::LogFile log;
  ts::HistoryTable table;
  // Declared after table, so the registrations are destroyed while the table still exists.
  std::vector<ts::HistoryTable::Registration> registrations;
  ServerTagMap tags;
  RequestMessage msg;
};

TEST_F(HistoryRoute, oneServerIsATimeColumnAndAColumnPerSeries) {
  const Response res = one("");
  EXPECT_EQ(res[http::field::content_type], "application/json");
  const json j = body(res);
  EXPECT_EQ(j["server"], "a");
  EXPECT_EQ(j["step"], 10);
  ASSERT_EQ(j["series"].size(), ts::historySeriesCount);
  EXPECT_EQ(j["series"][transactions],
            (json{{"name", "transactions"}, {"unit", "tx/s"}, {"kind", "counter"}}));
  EXPECT_EQ(j["series"][active]["kind"], "gauge");
  // Column 0 is the time, so series i is at data[1 + i].
  const json& data = j["data"];
  ASSERT_EQ(data.size(), ts::historySeriesCount + 1);
  // From the oldest point; the bucket of now+5 holds the point at now.
  EXPECT_EQ(data[0], json::parse("[1799999940,1799999950,1799999960,1799999970,1799999980,"
                                 "1799999990,1800000000]"));
  // The failed cycle is a gap; the rate after it spans it.
  EXPECT_EQ(data[1 + transactions], json::parse("[null,10,10,null,10,10,10]"));
  // A gauge has a value from its first point, where the counter above has null because there is no
  // earlier total to subtract. Across the gap the rate is (400 - 200) / 20 s = 10, the same as
  // between neighbours.
  EXPECT_EQ(data[1 + active], json::parse("[0,1,2,null,4,5,6]"));
  // Nothing filled the per-database sums.
  EXPECT_EQ(data[1 + *ts::historySeriesIndex("commits")], json(std::vector<json>(7, nullptr)));
}

TEST_F(HistoryRoute, sinceAndStepChooseTheBuckets) {
  const struct {
    std::string query;
    // since is rounded down to a bucket start: 1799999975 gives 1799999970 at step 10, the failed
    // cycle, hence the leading null. At step 30 the first bucket holds three points and has a rate
    // of its own. since=0 is cut to the hour that is kept, so 1200 s steps start at 1799996400,
    // and one day-long bucket holds everything.
    std::string times, transactions;
  } cases[] = {
      {"?since=1799999975&series=transactions", "[1799999970,1799999980,1799999990,1800000000]",
       "[null,10,10,10]"},
      {"?since=1799999940&step=30&series=transactions", "[1799999940,1799999970,1800000000]",
       "[10,10,10]"},
      // Before what is kept: the buckets start at the range's start, empty.
      {"?since=0&step=1200&series=transactions", "[1799996400,1799997600,1799998800,1800000000]",
       "[null,null,10,10]"},
      {"?step=86400&series=transactions", "[1799971200]", "[10]"},
  };
  for (const auto& c : cases) {
    const json j = body(one(c.query));
    ASSERT_EQ(j["data"].size(), 2u) << c.query;
    EXPECT_EQ(j["data"][0], json::parse(c.times)) << c.query;
    EXPECT_EQ(j["data"][1], json::parse(c.transactions)) << c.query;
  }
}

TEST_F(HistoryRoute, refusesBadParametersAndUnknownNames) {
  // 1800000006 is one second past the handler's clock of now + 5. The step of twenty nines does
  // not fit 64 bits and must be refused, not wrapped into the valid range.
  const struct {
    std::string query;
    http::status status;
    std::string text;
  } cases[] = {
      {"?since=abc", http::status::bad_request, "since must be Unix seconds\n"},
      {"?since=-5", http::status::bad_request, "since must be Unix seconds\n"},
      {"?since=1.5", http::status::bad_request, "since must be Unix seconds\n"},
      {"?since=", http::status::bad_request, "since must be Unix seconds\n"},
      {"?since=1800000006", http::status::bad_request, "since is in the future\n"},
      {"?step=0", http::status::bad_request, "step must be whole seconds from 1 to 86400\n"},
      {"?step=86401", http::status::bad_request, "step must be whole seconds from 1 to 86400\n"},
      {"?step=99999999999999999999", http::status::bad_request,
       "step must be whole seconds from 1 to 86400\n"},
      {"?series=transactions,,commits", http::status::bad_request, "empty series name\n"},
      {"?series=%zz", http::status::bad_request, "bad escape in series\n"},
      {"?series=transactions,tps", http::status::not_found, "unknown series \"tps\"\n"},
  };
  for (const auto& c : cases) {
    const Response res = one(c.query);
    EXPECT_EQ(res.result(), c.status) << c.query;
    EXPECT_EQ(res.body().view(), c.text) << c.query;
    const Response all = fleet(c.query + "&series=transactions");
    // These queries already carry a series list, so the one appended for the fleet would be a
    // second; their fleet reply is not checked.
    if (c.query.starts_with("?series")) continue;
    EXPECT_EQ(all.result(), c.status) << c.query;
  }
  EXPECT_EQ(one("", "c").result(), http::status::not_found);
  // The fleet route refuses a request that names no series, while a single server then answers
  // with the full set.
  EXPECT_EQ(fleet("?since=1").result(), http::status::bad_request);
  EXPECT_EQ(fleet("?series=transactions&step=1&since=0").result(), http::status::ok);
}

TEST_F(HistoryRoute, theFleetSharesOneTimeColumnAndFiltersByTag) {
  // The first bucket has a rate although its earlier point lies before since: for "a", (400 - 200)
  // / 20 s = 10. "b" gains 10 per 10 s cycle, hence 1.
  const json j = body(fleet("?series=transactions,backends_active&since=1799999980"));
  EXPECT_EQ(j["step"], 10);
  EXPECT_EQ(j["series"].size(), 2u);
  EXPECT_EQ(j["time"], json::parse("[1799999980,1799999990,1800000000]"));
  ASSERT_EQ(j["servers"].size(), 2u);
  EXPECT_EQ(j["servers"][0]["name"], "a");
  EXPECT_EQ(j["servers"][0]["data"], json::parse("[[10,10,10],[4,5,6]]"));
  EXPECT_EQ(j["servers"][1]["name"], "b");
  EXPECT_EQ(j["servers"][1]["data"], json::parse("[[1,1,1],[4,5,6]]"));

  const json blue = body(fleet("?series=transactions&tag=blue&since=1799999990"));
  ASSERT_EQ(blue["servers"].size(), 1u);
  EXPECT_EQ(blue["servers"][0]["name"], "b");
  // A tag that no server has is an empty list with status 200, not an error.
  EXPECT_EQ(body(fleet("?series=transactions&tag=red"))["servers"], json::array());
}

// A history whose collector ends goes from the table, and with it the route.
TEST_F(HistoryRoute, aRemovedServersHistoryGoes) {
  // vector::erase assigns the second registration over the first and then destroys the last
  // element, so that assignment has to drop "a" and leave "b" in the table.
  registrations.erase(registrations.begin());
  EXPECT_EQ(one("").result(), http::status::not_found);
  const json j = body(fleet("?series=transactions"));
  ASSERT_EQ(j["servers"].size(), 1u);
  EXPECT_EQ(j["servers"][0]["name"], "b");
}

// Values are written by hand, not by the JSON writer: each must read back
// as the very double stored.
TEST(HistoryRoutes, valuesReadBackExactly) {
  testing::LogFile log;
  // Chosen to be hard to print: 0.1 + 0.2 needs 17 digits, and 9007199254740993 has no double of
  // its own and is already rounded to ...992 here. -0.0 is written as 0, which still compares
  // equal.
  const std::vector<double> values = {
      41.3, -2.5, 0.001, 1e-7, 0.1 + 0.2, 1e20, -0.0, 1234567.125, 9007199254740993.0, 123.4567};
  ts::HistoryTable table;
  auto h = std::make_shared<ts::History>(1h, ts::historySeriesCount);
  const std::size_t age = *ts::historySeriesIndex("oldest_transaction_age");
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::vector<std::optional<double>> row(ts::historySeriesCount);
    row[age] = values[i];
    // One point per second at a 1 s step puts each value in its own bucket, and the column starts
    // at the oldest point, so column[i] belongs to values[i].
    h->Append(at(now - 100 + static_cast<std::int64_t>(i)), row);
  }
  ts::HistoryTable::Registration r(table, "a", {h, 1s});
  RequestMessage msg(http::verb::get, "/api/v1/history/a?series=oldest_transaction_age", 11);
  auto req = makeRequest(msg, "127.0.0.1:4000");
  ASSERT_TRUE(req);
  req->values = {{"name", "a"}};
  const Response res = handleServerHistory(*req, table, at(now));
  const json j = json::parse(res.body().view());
  const json& column = j["data"][1];
  // The buckets run on to now, past the last value, so the column may be longer than the list.
  ASSERT_GE(column.size(), values.size()) << res.body().view();
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(column[i].get<double>(), values[i]) << column[i].dump();
  }
  // Looks at the raw text, since parsing would hide the spelling of the numbers.
  EXPECT_NE(res.body().view().find("[41.3,-2.5,0.001,1e-07,0.30000000000000004,1e+20,0,"),
            std::string_view::npos)
      << res.body().view();
}

TEST(HistoryRoutes, areServedUnderTheBasePath) {
  testing::LogFile log;
  ts::HistoryTable table;
  auto h = std::make_shared<ts::History>(1h, ts::historySeriesCount);
  std::vector<std::optional<double>> row(ts::historySeriesCount);
  // A gauge, because a counter would need a second point before it had a rate.
  row[active] = 3;
  // The registered routes are given no clock, so the point has to be recent in real time.
  h->Append(Clock::now() - 1s, row);
  ts::HistoryTable::Registration r(table, "db1", {h, 1s});
  shell::configType cfg;
  cfg.Server.resize(1);
  cfg.Server[0].Name = "db1";
  Router router;
  ASSERT_TRUE(registerHistoryRoutes("/x/", router, cfg, table));
  for (const std::string target : {"/x/api/v1/history/db1?series=backends_active",
                                   "/x/api/v1/history?series=backends_active"}) {
    RequestMessage msg(http::verb::get, target, 11);
    auto req = makeRequest(msg, "127.0.0.1:4000");
    ASSERT_TRUE(req);
    // Here the Router itself takes "db1" out of the path, which the fixture's tests set by hand.
    const Response res = Router::reply(router.match(msg.method_string(), req->rawPath), *req);
    ASSERT_EQ(res.result(), http::status::ok) << target;
    EXPECT_NE(res.body().view().find("[3]"), std::string_view::npos) << res.body().view();
  }
}

}  // namespace
}  // namespace skerry::web
