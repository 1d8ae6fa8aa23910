/*
 * Starts the daemon with one web user and a real Prometheus with two jobs against it, then judges
 * the login by Prometheus's own `up` series. The password goes into the daemon's settings as a
 * hash, while the jobs carry it in plain form, once right and once with an extra letter. The
 * daemon must be running before Prometheus starts; after that the test polls the query API until
 * both jobs show the wanted value or a minute is over.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/temp_dir.hpp"
#include "support/daemon.hpp"
#include "support/run_process.hpp"
#include "web/http_client.hpp"

namespace skerry::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The null random source lets crypt_gensalt_rn draw the salt itself, and cost 4 is the lowest that
// bcrypt takes, so hashing stays quick. crypt_r returns a pointer into `data`; building the
// std::string copies the hash before `data` goes away.
std::string bcrypt(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  return crypt_r(password.c_str(), setting, &data);
}

// The value of `up` of each job, once Prometheus has scraped both.
std::map<std::string, std::string> upByJob(unsigned short port) {
  std::map<std::string, std::string> out;
  try {
    const auto reply = web::testing::get({boost::asio::ip::make_address("127.0.0.1"), port},
                                         "/api/v1/query?query=up");
    const json answer = json::parse(reply.body(), nullptr, false);
    if (answer.is_discarded()) return out;
    for (const auto& r : answer["data"]["result"]) {
      // A sample is a pair of time and text, such as [1700000000, "1"], so index 1 is the value,
      // and it stays a string.
      out[r["metric"].value("job", "")] = r["value"][1].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return out;
}

// Prometheus scrapes through the login with its basic_auth settings, and a
// job with a wrong password finds the target down.
TEST(PrometheusBasicAuth, scrapesWithItsBasicAuthSettings) {
  TempDir dir;
  const std::string password = "scrape-pw-3k";
  const unsigned short port = freePort();
  ChildProcess daemon(SKERRY_BINARY,
                      {"-l", "127.0.0.1:" + std::to_string(port),
                       dir.write("skerry.toml", downServer() + "[Web.Users]\nprometheus = \"" +
                                                    bcrypt(password) + "\"\n")});
  ASSERT_TRUE(daemon.waitFor("sabrel-skerry is running", 30s)) << daemon.out();

  const unsigned short promPort = freePort();
  // The wrong job scrapes seldom: ten failures would lock the address out,
  // for both jobs.
  const std::string job =
      "  - job_name: {}\n    scrape_interval: {}\n    basic_auth:\n      username: prometheus\n"
      "      password: '{}'\n    static_configs:\n      - targets: ['127.0.0.1:{}']\n";
  const std::string config =
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n" +
      fmt::format(fmt::runtime(job), "right", "1s", password, port) +
      fmt::format(fmt::runtime(job), "wrong", "20s", password + "x", port);
  ChildProcess prometheus(PROMETHEUS,
                          {"--config.file=" + dir.write("prometheus.yml", config),
                           "--storage.tsdb.path=" + (dir.path() / "tsdb").string(),
                           "--web.listen-address=127.0.0.1:" + std::to_string(promPort)});
  const std::map<std::string, std::string> expected{{"right", "1"}, {"wrong", "0"}};
  // A job's first scrape may come as late as one interval after the start, 20 s for the wrong one.
  // The minute leaves room for that and holds about three of its failures, well under ten.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (upByJob(promPort) != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(upByJob(promPort), expected) << prometheus.out() << prometheus.err();
}

}  // namespace
}  // namespace skerry::testing
