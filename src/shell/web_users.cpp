/*
 * Checks the names and password hashes of web users by their form alone; no password is hashed or
 * compared here. IsValid puts each user through both tests in list order and stops at the first
 * failure, so an empty list passes.
 */
#include "shell/web_users.hpp"

#include <algorithm>

#include "text/quote.hpp"

namespace skerry::shell {

namespace {

bool isBcryptBase64(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

}  // namespace

bool isBcryptHash(std::string_view hash) {
  // "$2b$" "10" "$" and 22 characters of salt with 31 of digest.
  constexpr size_t size = 4 + 2 + 1 + 53;
  // The size is tested first because the fixed positions read below need all 60 characters.
  if (hash.size() != size || !hash.starts_with("$2") || hash[3] != '$' || hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  // The digits "10" give 1 * 10 + 0 = 10 and pass; "03" gives 3 and is refused.
  if (cost < 4 || cost > 31) return false;
  return std::ranges::all_of(hash.substr(7), isBcryptBase64);
}

bool isValidUserName(std::string_view name) {
  return !name.empty() && std::ranges::none_of(name, [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets UTF-8 names through.
    const auto u = static_cast<unsigned char>(c);
    return c == ':' || u < 0x20 || u == 0x7f;
  });
}

Status webUsers::IsValid() const {
  for (const auto& user : Users) {
    if (!isValidUserName(user.Name)) return fail("invalid web user name " + text::quote(user.Name));
    if (!isBcryptHash(user.Hash)) {
      return fail("web user " + text::quote(user.Name) +
                  ": password hash is not a bcrypt hash ($2a$, $2b$ or $2y$)");
    }
  }
  return {};
}

}  // namespace skerry::shell
