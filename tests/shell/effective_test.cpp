#include "shell/effective.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace skerry::shell {
namespace {

using namespace std::chrono_literals;

TEST(firstNonZero, fallsBackInOrder) {
  // Each list is written at the call: a stored initializer_list would outlive its elements.
  EXPECT_EQ(firstNonZero({0ns, 0ns, 30s}), 30s);
  EXPECT_EQ(firstNonZero({5s, 10s, 30s}), 5s);
  EXPECT_EQ(firstNonZero({0ns, 10s, 30s}), 10s);
  EXPECT_EQ(firstNonZero({-1s, 10s}), -1s);
  EXPECT_EQ(firstNonZero({0ns, 0ns}), 0ns);
  EXPECT_EQ(firstNonZero({}), 0ns);
}

TEST(effectiveSettings, takeTheServerThenTheFileThenTheDefault) {
  configType cfg;
  cfg.Server.resize(3);
  cfg.Server[0].Name = "own";
  cfg.Server[0].Refresh = 5s;
  cfg.Server[0].ConnectTimeout = 7s;
  cfg.Server[0].QueryTimeout = 3s;
  cfg.Server[0].QueryMode = "simple";
  cfg.Server[1].Name = "file";
  cfg.Server[2].Name = "none";

  const auto own = effectiveSettings(cfg, cfg.Server[0]);
  EXPECT_EQ(own.refresh, 5s);
  EXPECT_EQ(own.connectTimeout, 7s);
  EXPECT_EQ(own.queryTimeout, 3s);
  EXPECT_FALSE(own.prepared);

  const auto none = effectiveSettings(cfg, cfg.Server[2]);
  EXPECT_EQ(none.refresh, 30s);
  EXPECT_EQ(none.connectTimeout, 60s);
  EXPECT_EQ(none.queryTimeout, 10s);
  EXPECT_FALSE(none.prepared);

  cfg.Refresh = 1min;
  cfg.ConnectTimeout = 2min;
  cfg.QueryTimeout = 20s;
  cfg.QueryMode = "prepared";
  const auto file = effectiveSettings(cfg, cfg.Server[1]);
  EXPECT_EQ(file.refresh, 1min);
  EXPECT_EQ(file.connectTimeout, 2min);
  EXPECT_EQ(file.queryTimeout, 20s);
  EXPECT_TRUE(file.prepared);
  // A server's own mode wins over the file's.
  EXPECT_FALSE(effectiveSettings(cfg, cfg.Server[0]).prepared);
}

// "0s" turns a history off, so a server's "0s" wins over the file's value
// and an unset one falls back.
TEST(effectiveSettings, historyFallsBackOnlyWhenUnset) {
  configType cfg;
  cfg.Server.resize(3);
  cfg.Server[0].History = 0s;
  cfg.Server[1].History = 6h;
  EXPECT_EQ(effectiveSettings(cfg, cfg.Server[2]).history, 1h);
  cfg.History = 2h;
  EXPECT_EQ(effectiveSettings(cfg, cfg.Server[0]).history, 0s);
  EXPECT_EQ(effectiveSettings(cfg, cfg.Server[1]).history, 6h);
  EXPECT_EQ(effectiveSettings(cfg, cfg.Server[2]).history, 2h);
  cfg.History = 0s;
  EXPECT_EQ(effectiveSettings(cfg, cfg.Server[2]).history, 0s);
}

}  // namespace
}  // namespace skerry::shell
