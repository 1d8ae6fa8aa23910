#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace skerry::shell {

inline constexpr std::string_view tlsVersion12 = "1.2";
inline constexpr std::string_view tlsVersion13 = "1.3";

// The [Web] table: how the listen address is served. The field names are
// the configuration keys.
struct webType {
  std::string TLSCertFile = {};  // PEM, the server's certificate then its chain
  std::string TLSKeyFile = {};
  // Set: every client must present a certificate signed by one of these.
  std::string TLSClientCAFile = {};
  // "1.2" or "1.3"; empty means "1.2".
  std::string TLSMinVersion = {};
  // Replies over TLS carry Strict-Transport-Security.
  bool HSTS = false;

  bool tls() const { return !TLSCertFile.empty() || !TLSKeyFile.empty(); }
  // The settings alone; the files are read by loadTlsContext.
  Status IsValid() const;
};

}  // namespace skerry::shell
