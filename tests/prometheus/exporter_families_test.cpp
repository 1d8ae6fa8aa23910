#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/temp_dir.hpp"
#include "support/cluster.hpp"
#include "support/daemon.hpp"
#include "support/eventually.hpp"
#include "support/run_process.hpp"
#include "web/http_client.hpp"

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> scrape(unsigned short port) {
  try {
    auto reply = web::testing::get({boost::asio::ip::make_address("127.0.0.1"), port}, "/metrics");
    if (reply.result() != boost::beast::http::status::ok) return std::nullopt;
    return reply.body();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::set<std::string> splitList(const std::string& list) {
  std::set<std::string> out;
  if (list == "-") return out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.insert(item);
  return out;
}

// One line of the fixture.
struct ExporterFamily {
  std::string name;
  std::string type;
  std::set<std::string> labels;   // besides "server"
  std::set<std::string> servers;  // whose reply had a series of it
};

std::vector<ExporterFamily> readFixture() {
  std::ifstream in(EXPORTER_FAMILIES);
  std::vector<ExporterFamily> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::istringstream fields(line);
    std::string name, type, labels, servers;
    fields >> name >> type >> labels >> servers;
    out.push_back({name, type, splitList(labels), splitList(servers)});
  }
  return out;
}

// A reply of ours: each family's declared type, and the label names of its
// series by server.
struct Reply {
  std::map<std::string, std::string> types;
  std::map<std::string, std::map<std::string, std::set<std::string>>> labels;
};

Reply parse(const std::string& body) {
  static const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? \S+$)");
  static const std::regex label(R"(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)\")");
  Reply r;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) {
      std::istringstream fields(line.substr(7));
      std::string name, type;
      fields >> name >> type;
      r.types[name] = type;
      continue;
    }
    std::smatch m;
    if (line.starts_with('#') || !std::regex_match(line, m, sample)) continue;
    const std::string labels = m[3];
    std::set<std::string> names;
    std::string server;
    for (std::sregex_iterator it(labels.begin(), labels.end(), label), end; it != end; ++it) {
      names.insert((*it)[1]);
      if ((*it)[1] == "server") server = (*it)[2];
    }
    r.labels[m[1]][server] = std::move(names);
  }
  return r;
}

std::string join(const std::set<std::string>& items) {
  return fmt::format("{{{}}}", fmt::join(items, ","));
}

// Our type for the exporter's: the same, except where the name breaks the
// lint rules for its type. A counter without "_total" is untyped here, which
// keeps the OpenMetrics form valid; a gauge ending in "_count" may be
// untyped, which keeps promtool quiet.
bool sameType(const ExporterFamily& f, const std::string& ours) {
  if (f.type == "counter" && !f.name.ends_with("_total")) return ours == "untyped";
  if (f.type == "gauge" && f.name.ends_with("_count")) return ours == "gauge" || ours == "untyped";
  return ours == f.type;
}

// Names that promtool rejects whatever their type, left out on purpose.
const std::set<std::string> lintRejected{"pg_settings_wal_summary_keep_time_seconds"};

// What differs between the exporter's families and ours, one text each.
std::vector<std::string> differences(const std::vector<ExporterFamily>& fixture, const Reply& r) {
  std::vector<std::string> out;
  for (const auto& f : fixture) {
    if (lintRejected.contains(f.name)) continue;
    const auto type = r.types.find(f.name);
    if (type == r.types.end()) {
      out.push_back(f.name + ": missing");
      continue;
    }
    if (!sameType(f, type->second)) {
      out.push_back(
          fmt::format("{}: type {} where the exporter has {}", f.name, type->second, f.type));
    }
    auto want = f.labels;
    want.insert("server");
    const auto series = r.labels.find(f.name);
    for (const auto& server : f.servers) {
      const auto labels = series == r.labels.end() ? nullptr : &series->second;
      const auto it = labels ? labels->find("pg" + server) : decltype(labels->find(server)){};
      if (labels == nullptr || it == labels->end()) {
        out.push_back(fmt::format("{}: no series for {}", f.name, server));
      } else if (it->second != want) {
        out.push_back(fmt::format("{}: labels {} for {} where the exporter has {}", f.name,
                                  join(it->second), server, join(want)));
      }
    }
  }
  return out;
}

// A primary with a standby on a slot and a logical subscriber of it, on
// each major the fixture was made from, each with an open transaction.
TEST(ExporterFamilies, everyDefaultFamilyIsServedWithTheSameTypeAndLabels) {
  const auto fixture = readFixture();
  ASSERT_GT(fixture.size(), 50u);
  TempDir dir;
  std::vector<test::Cluster> clusters;
  std::vector<test::Session> open;
  std::string config = "Refresh = \"1s\"\n";
  std::vector<std::string> names;
  for (const int major : {15, 17}) {
    auto primary = test::mustStart(major);
    ASSERT_TRUE(primary.exec("SELECT pg_create_physical_replication_slot('standby_slot')"));
    ASSERT_TRUE(primary.exec(
        "CREATE TABLE items (id int PRIMARY KEY); CREATE PUBLICATION pub FOR TABLE items"));
    auto standby = primary.startStandby({"primary_slot_name=standby_slot"});
    ASSERT_TRUE(standby) << standby.error().message;
    auto subscriber = test::mustStart(major);
    ASSERT_TRUE(subscriber.exec("CREATE TABLE items (id int PRIMARY KEY)"));
    ASSERT_TRUE(subscriber.exec(fmt::format(
        "CREATE SUBSCRIPTION sub CONNECTION '{}' PUBLICATION pub", primary.tcpConnStr())));
    const std::pair<const char*, test::Cluster*> roles[] = {
        {"primary", &primary}, {"standby", &*standby}, {"subscriber", &subscriber}};
    for (const auto& [role, cluster] : roles) {
      // Named as in the fixture, with a letter first as server names need.
      const std::string name = fmt::format("pg{}-{}", major, role);
      config +=
          fmt::format("[[Server]]\nName = \"{}\"\nConnStr = \"{}\"\n", name, cluster->connStr());
      names.push_back(name);
      open.push_back(test::mustOpen(cluster->connStr()));
      test::mustRun(open.back(), "BEGIN; SELECT count(*) FROM pg_class");
    }
    clusters.push_back(std::move(primary));
    clusters.push_back(std::move(*standby));
    clusters.push_back(std::move(subscriber));
  }
  const unsigned short port = freePort();
  ChildProcess daemon(
      SKERRY_BINARY, {"-l", "127.0.0.1:" + std::to_string(port), dir.write("skerry.toml", config)});
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 30s)) << daemon.out() << daemon.err();
  std::string body;
  ASSERT_TRUE(eventually([&] {
    body = scrape(port).value_or("");
    for (const auto& name : names) {
      if (!contains(body, fmt::format("pg_up{{server=\"{}\"}} 1", name))) return false;
    }
    // Both standbys stream on their slots.
    for (const int major : {15, 17}) {
      if (!contains(body, fmt::format("pg_replication_slots_active{{server=\"pg{}-primary\","
                                      "slot_name=\"standby_slot\",database=\"\"}} 1",
                                      major))) {
        return false;
      }
    }
    return true;
  })) << body;

  const auto problems = differences(fixture, parse(body));
  EXPECT_TRUE(problems.empty()) << problems.size() << " families differ from the exporter's:\n"
                                << fmt::format("{}", fmt::join(problems, "\n"));
}

}  // namespace
}  // namespace skerry::testing
