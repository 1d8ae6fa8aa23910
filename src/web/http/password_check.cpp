#include "web/http/password_check.hpp"

#include <crypt.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>

namespace skerry::web {

bool passwordMatches(std::string_view password, std::string_view hash) {
  // About 32 KB, so one per thread rather than on the stack.
  thread_local const auto data = std::make_unique<crypt_data>();
  // crypt_r reads C strings: a password with a NUL in it can never match.
  if (password.find('\0') != std::string_view::npos) return false;
  std::string pw(password);
  const std::string setting(hash);
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  const size_t n = std::strlen(out);
  const bool same = n == hash.size() && sodium_memcmp(out, hash.data(), n) == 0;
  sodium_memzero(data.get(), sizeof(crypt_data));
  sodium_memzero(pw.data(), pw.size());
  return same;
}

}  // namespace skerry::web
