#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace skerry::shell {

// One user of the HTTP side: the name a browser sends and the bcrypt hash
// of the password.
struct webUser {
  std::string Name;
  std::string Hash;
};

// The `[Web.Users]` table, in file order; empty means no login is asked for.
struct webUsers {
  std::vector<webUser> Users;

  bool empty() const { return Users.empty(); }
  // The first problem found: a name a browser cannot send, or a value that
  // is not a bcrypt hash.
  Status IsValid() const;
};

// True for "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$", and
// 53 characters of bcrypt's base64 alphabet (salt and digest).
bool isBcryptHash(std::string_view hash);

// A name that Basic authentication can carry: not empty, no ':' and no
// control characters.
bool isValidUserName(std::string_view name);

}  // namespace skerry::shell
