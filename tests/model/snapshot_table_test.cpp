/*
 * Checks that a snapshot's JSON document is made once per snapshot and shared by its readers, and
 * that each packed form is made at most once. Identity is tested by comparing pointers, and work
 * by counting calls to the packer.
 */
#include "model/snapshot_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.hpp"
#include "model/server_data.hpp"

namespace skerry::model {
namespace {

TEST(SnapshotTable, storesTheDocumentOfEachSnapshotOnce) {
  SnapshotTable table;
  EXPECT_EQ(table.getEncoded("db1"), nullptr);
  auto d = std::make_shared<serverData>();
  d->Name = "db1";
  d->Version = "16.4";
  table.set("db1", d);

  std::string expected;
  json::Writer w(expected);
  writeJson(w, *d);
  const auto encoded = table.getEncoded("db1");
  ASSERT_NE(encoded, nullptr);
  // The stored document is the plain JSON with a newline added.
  EXPECT_EQ(encoded->json(), expected + "\n");
  // The same bytes for every reader until the next snapshot.
  EXPECT_EQ(table.getEncoded("db1"), encoded);
  // Setting equal content still makes a new document. The old one is kept alive by encoded, so its
  // address cannot be reused and the pointer comparison is meaningful.
  table.set("db1", std::make_shared<serverData>(*d));
  EXPECT_NE(table.getEncoded("db1"), encoded);
  EXPECT_EQ(encoded->json(), expected + "\n");  // a reader's copy stays whole
}

TEST(EncodedSnapshot, packsEachFormOnceWhoeverAsksFirst) {
  const EncodedSnapshot encoded("{}\n");
  std::atomic<int> calls{0};
  const EncodedSnapshot::Packer pack = [&](EncodedSnapshot::Packing p, std::string_view json) {
    ++calls;
    return std::optional<std::string>((p == EncodedSnapshot::gzip ? "gz:" : "df:") +
                                      std::string(json));
  };
  // Each thread writes only its own element, so the vector needs no lock.
  std::vector<const std::string*> seen(8);
  {
    // The threads are joined when this vector goes out of scope, so the results may be read after
    // the block.
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < seen.size(); ++i) {
      readers.emplace_back([&, i] { seen[i] = encoded.packed(EncodedSnapshot::gzip, pack); });
    }
  }
  EXPECT_EQ(calls, 1);
  for (const auto* s : seen) EXPECT_EQ(s, seen.front());
  ASSERT_NE(seen.front(), nullptr);
  EXPECT_EQ(*seen.front(), "gz:{}\n");
  EXPECT_EQ(*encoded.packed(EncodedSnapshot::deflate, pack), "df:{}\n");
  EXPECT_EQ(calls, 2);

  // A form that cannot be made is not tried again.
  const EncodedSnapshot failing("{}\n");
  int tries = 0;
  const EncodedSnapshot::Packer refuse = [&](EncodedSnapshot::Packing, std::string_view) {
    ++tries;
    return std::optional<std::string>();
  };
  // The failure is remembered: the second call returns null without running the packer.
  EXPECT_EQ(failing.packed(EncodedSnapshot::gzip, refuse), nullptr);
  EXPECT_EQ(failing.packed(EncodedSnapshot::gzip, refuse), nullptr);
  EXPECT_EQ(tries, 1);
}

}  // namespace
}  // namespace skerry::model
