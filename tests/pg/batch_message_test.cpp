#include "pg/batch_message.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace skerry::pg {
namespace {

// Hundreds of connections to servers of one version send the same
// statements: they must hold one message, whose statements read back as given.
TEST(BatchMessage, connectionsSendingTheSameStatementsShareOneMessage) {
  const std::vector<std::string_view> statements{"SELECT 1", "SELECT 2", "SELECT 'a;b'"};
  auto first = sharedBatch(statements);
  ASSERT_EQ(first->text, "SELECT 1;\nSELECT 2;\nSELECT 'a;b';\n");
  ASSERT_EQ(first->statements, statements);
  for (const auto view : first->statements) {
    EXPECT_TRUE(view.data() >= first->text.data() &&
                view.data() + view.size() <= first->text.data() + first->text.size());
  }
  EXPECT_EQ(sharedBatch(statements), first);

  const std::vector<std::string_view> rest{"SELECT 1", "SELECT 2"};
  auto other = sharedBatch(rest);
  EXPECT_NE(other, first);
  EXPECT_EQ(other->statements, rest);

  // Once nobody holds it, a message is made anew, from texts that may have changed place.
  first.reset();
  const std::string moved(statements[2]);
  const std::vector<std::string_view> again{"SELECT 1", "SELECT 2", moved};
  auto second = sharedBatch(again);
  EXPECT_EQ(second->statements, statements);
  EXPECT_EQ(second->text, "SELECT 1;\nSELECT 2;\nSELECT 'a;b';\n");
}

}  // namespace
}  // namespace skerry::pg
