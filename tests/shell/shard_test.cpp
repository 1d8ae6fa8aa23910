/*
 * Checks sharding against an independent computation, and checks that three shards split the names
 * without gap or overlap. Both sides of the first comparison print one line per name and shard
 * count in the same order and format, because the texts must match byte for byte.
 */
#include "shell/shard.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace skerry::shell {
namespace {

// The shards of every name for 1 to 7 shards, "name n shard" per line,
// computed by Python's hashlib as Prometheus's hashmod relabelling does,
// independently of our code.
std::string hashmodByPython(const std::vector<std::string>& names) {
  std::string script =
      "import hashlib, sys\n"
      "for name in sys.argv[1:]:\n"
      "    h = int.from_bytes(hashlib.md5(name.encode()).digest()[8:], \"big\")\n"
      "    for n in range(1, 8): print(name, n, h % n)\n";
  // The script stands in single quotes, so it may contain only double ones. Names are appended
  // unquoted and must be free of spaces and shell metacharacters.
  std::string command = "python3 -c '" + script + "'";
  for (const auto& name : names) command += " " + name;
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

TEST(shard, agreesWithHashmodAsPythonComputesIt) {
  const std::vector<std::string> names{
      "a", "db1", "db2", "db3", "orders-eu.1", "_x", "Z", "pg-primary-017", std::string(64, 'n')};
  const std::string expected = hashmodByPython(names);
  // popen starts a shell, so a missing python3 shows up as empty output rather than as a null
  // pipe.
  ASSERT_FALSE(expected.empty()) << "python3 is needed for this test";
  std::ostringstream ours;
  for (const auto& name : names) {
    for (uint64_t n = 1; n < 8; ++n) ours << name << ' ' << n << ' ' << shardOf(name, n) << '\n';
  }
  EXPECT_EQ(ours.str(), expected);
}

TEST(shard, everyNameBelongsToExactlyOneShard) {
  const auto a = parseShard("0/3");
  const auto b = parseShard("1/3");
  const auto c = parseShard("2/3");
  ASSERT_TRUE(a && b && c);
  for (int i = 0; i < 300; ++i) {
    const std::string name = "db" + std::to_string(i);
    // The sum is 0 for a name that no shard owns and above 1 for a name claimed twice.
    EXPECT_EQ(a->owns(name) + b->owns(name) + c->owns(name), 1) << name;
  }
  EXPECT_TRUE(shardType{}.owns("anything"));
}

}  // namespace
}  // namespace skerry::shell
