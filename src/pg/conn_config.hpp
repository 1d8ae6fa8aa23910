#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace skerry::pg {

// A connection string checked by libpq, kept as written so that libpq
// applies its environment, password-file and service-file defaults itself
// at every connect.
class ConnConfig {
 public:
  // Fails with libpq's message, from which any password has been removed.
  static Result<ConnConfig> parse(std::string_view connstr);

  const std::string& connstr() const { return connstr_; }
  // Whether we add application_name: neither the string nor PGAPPNAME set it.
  bool addsApplicationName() const { return addApplicationName_; }

 private:
  std::string connstr_;
  bool addApplicationName_ = true;
};

inline constexpr std::string_view defaultApplicationName = "sabrel_skerry";

// Removes from a libpq message every piece of the password that the
// connection string holds, replacing it with "xxxxx".
std::string redactPassword(std::string_view message, std::string_view connstr);

}  // namespace skerry::pg
