/*
 * Checks the test cluster helper itself: starting, streaming to a standby, stopping, restarting,
 * moving and cleaning up. The parameterized case runs on each major and follows a row from primary
 * to standby before stopping them in that order's reverse. The lifecycle cases use one major and
 * look from outside, through the file system and /proc, at what remains after the owning object or
 * the owning process is gone.
 */
#include "support/cluster.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace skerry::test {
namespace {

// The value, or the error text, so that a failed comparison shows why.
std::string valueOf(const Cluster& cluster, std::string_view sql) {
  auto value = cluster.value(sql);
  return value ? *value : "error: " + value.error().message;
}

// A zombie counts as gone: whoever adopted the server reaps it in its own time.
bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The process name stands in parentheses and may itself contain ") ", so the last match counts.
  // In "812 (postgres) Z 1" it is at index 13, and the state letter at 15.
  auto end = line.rfind(") ");
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

class ClusterTest : public testing::TestWithParam<int> {};

TEST_P(ClusterTest, primaryStreamsToStandby) {
  auto primary = Cluster::start(GetParam(), {"work_mem=12MB"});
  ASSERT_TRUE(primary) << primary.error().message;
  // The version number divided by 10000 is the major, as in 170002 / 10000 = 17.
  EXPECT_EQ(valueOf(*primary, "SELECT current_setting('server_version_num')::int / 10000"),
            std::to_string(GetParam()));
  EXPECT_EQ(valueOf(*primary, "SHOW work_mem"), "12MB");
  auto overTcp = Session::open(primary->tcpConnStr());
  ASSERT_TRUE(overTcp) << overTcp.error().message;
  // Over a Unix socket this function gives null, so an address proves that the session uses TCP.
  EXPECT_EQ(overTcp->value("SELECT inet_server_addr()"), "127.0.0.1");

  auto standby = primary->startStandby();
  ASSERT_TRUE(standby) << standby.error().message;
  EXPECT_EQ(valueOf(*standby, "SELECT pg_is_in_recovery()"), "t");
  EXPECT_EQ(valueOf(*primary, "SELECT pg_is_in_recovery()"), "f");
  // Aggregating all rows makes a second or missing standby show up as a different text.
  EXPECT_EQ(valueOf(*primary,
                    "SELECT string_agg(application_name || ' ' || state, ',')"
                    " FROM pg_stat_replication"),
            standby->applicationName() + " streaming");

  ASSERT_TRUE(primary->exec("CREATE TABLE streamed AS SELECT 42 AS x"));
  // The standby replays with a delay, so the table may not be there at the first try.
  EXPECT_TRUE(standby->waitUntil("SELECT EXISTS (SELECT FROM streamed WHERE x = 42)"));

  ASSERT_TRUE(standby->stop());
  EXPECT_FALSE(standby->connect());
  EXPECT_TRUE(primary->waitUntil("SELECT count(*) = 0 FROM pg_stat_replication"));
  ASSERT_TRUE(primary->stop());
  EXPECT_FALSE(primary->connect());
}

INSTANTIATE_TEST_SUITE_P(Majors, ClusterTest, testing::ValuesIn(testMajors()),
                         [](const auto& major) { return "pg" + std::to_string(major.param); });

TEST(ClusterLifecycle, restartKeepsDataAndDestructorLeavesNothing) {
  // Declared outside the block so that both can be checked after the cluster is destroyed.
  std::filesystem::path dir;
  pid_t pid = 0;
  {
    auto cluster = Cluster::start(testMajors().front());
    ASSERT_TRUE(cluster) << cluster.error().message;
    dir = cluster->dir();
    ASSERT_TRUE(cluster->exec("CREATE TABLE kept (x int); INSERT INTO kept VALUES (7)"));
    int port = cluster->port();

    ASSERT_TRUE(cluster->stop());
    EXPECT_FALSE(cluster->connect());
    EXPECT_TRUE(cluster->stop()) << "stopping a stopped server is not an error";
    ASSERT_TRUE(cluster->restart());
    EXPECT_EQ(cluster->port(), port);
    EXPECT_EQ(valueOf(*cluster, "SELECT x FROM kept"), "7");
    EXPECT_NE(cluster->log().find("database system is ready"), std::string::npos);

    // The first line of this file is the server's process ID. It is read after the restart, which
    // brings a new process, and before the directory goes.
    std::ifstream(cluster->dataDir() / "postmaster.pid") >> pid;
    ASSERT_GT(pid, 0);
    // Both objects end with the block; the server has to survive the move and still be removed
    // once.
    Cluster moved = std::move(*cluster);
    EXPECT_EQ(valueOf(moved, "SELECT x FROM kept"), "7");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(isRunning(pid));
}

TEST(ClusterLifecycle, serverOfACrashedProcessIsRemoved) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    auto cluster = Cluster::start(testMajors().front());
    std::string dir = cluster ? cluster->dir().string() : "";
    // _exit runs no destructors, so the cluster is left behind as after a crash. A failed start
    // sends nothing, which the parent sees as an empty directory name.
    _exit(write(fds[1], dir.data(), dir.size()) == static_cast<ssize_t>(dir.size()) ? 0 : 1);
  }
  // While the parent holds its own write end, the read loop below can never see the end of the
  // data.
  close(fds[1]);
  std::string dir;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) dir.append(buffer, n);
  close(fds[0]);
  // Reaped at once: a zombie would still count as a live owner.
  waitpid(child, nullptr, 0);
  ASSERT_FALSE(dir.empty()) << "the child could not start a cluster";

  // The removal happens outside this process and at its own pace, so it is polled for.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::exists(dir) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace skerry::test
