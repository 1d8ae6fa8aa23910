/*
 * Checks passwordMatches against hashes that libcrypt makes during the test, so no stored hash is
 * needed. A hash that cannot be used gives false, the same answer as a wrong password.
 */
#include "web/http/password_check.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

namespace skerry::web {
namespace {

// A bcrypt hash of `password` made by libcrypt itself, at the lowest cost.
std::string bcrypt(const std::string& password, const char* prefix = "$2b$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  // The returned pointer leads into data, so it must be copied into the string before the function
  // ends.
  return crypt_r(password.c_str(), setting, &data);
}

TEST(passwordMatches, acceptsTheRightPasswordOnly) {
  const std::string hash = bcrypt("correct horse");
  std::string y = bcrypt("correct horse", "$2y$");
  std::string a = bcrypt("correct horse", "$2a$");
  // Makes sure that libcrypt kept the prefix, so that the cases really run on a $2y$ hash.
  ASSERT_EQ(y.substr(0, 4), "$2y$");
  // The last password has a NUL after the 13 right characters. Read as a C string it would end
  // there and match.
  const std::pair<std::string, bool> cases[] = {
      {"correct horse", true},
      {"correct horse ", false},
      {"Correct horse", false},
      {"", false},
      {std::string("correct horse\0x", 15), false},
  };
  for (const auto& [password, matches] : cases) {
    EXPECT_EQ(passwordMatches(password, hash), matches) << password;
    EXPECT_EQ(passwordMatches(password, y), matches) << password;
    EXPECT_EQ(passwordMatches(password, a), matches) << password;
  }
}

TEST(passwordMatches, aDamagedHashMatchesNothing) {
  const std::string hash = bcrypt("pw");
  std::string changed = hash;
  // Picks a letter that is sure to differ from the old one.
  changed.back() = changed.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(passwordMatches("pw", changed));
  // The prefix and cost take 7 characters and the salt 22, which makes 29.
  EXPECT_FALSE(passwordMatches("pw", hash.substr(0, 29)));  // the setting alone
  EXPECT_FALSE(passwordMatches("pw", ""));
  // libcrypt returns this text when hashing fails, so it must not pass for a hash.
  EXPECT_FALSE(passwordMatches("pw", "*0"));
}

}  // namespace
}  // namespace skerry::web
