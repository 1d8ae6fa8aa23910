/*
 * Pins down which Host values the web server accepts. One table gives the name hostName takes out
 * of an authority, or nullopt when it is malformed; the other gives hostAllowed's verdict against
 * a configured external host.
 */
#include "web/server/host_check.hpp"

#include <gtest/gtest.h>

namespace skerry::web {
namespace {

TEST(hostName, dropsThePortAndTheBrackets) {
  struct {
    const char* authority;
    std::optional<std::string_view> name;
  } cases[] = {
      {"db.example.com", "db.example.com"},
      {"db.example.com:8443", "db.example.com"},
      {"db:", "db"},
      {"[::1]:80", "::1"},
      {"[::1]", "::1"},
      {"db:x", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1", std::nullopt},
      {"a:1:2", std::nullopt},
      {"a]:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hostName(c.authority), c.name) << c.authority;
}

TEST(hostAllowed, theExternalHostAndLoopbackOnly) {
  struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"db.example.com", true},
      {"DB.example.COM:9999", true},
      {"localhost", true},
      {"LocalHost:8080", true},
      {"dash.localhost:3000", true},
      {"127.0.0.1", true},
      {"127.255.0.9:80", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]:8080", true},
      {"", false},
      {"rebound.example", false},
      {"db.example.com.rebound.example", false},
      {"localhost.rebound.example", false},
      {".localhost", false},
      {"127.0.0.1.rebound.example", false},
      {"128.0.0.1", false},
      {"[::2]", false},
      {"[127.0.0.1]", false},
      {"::1", false},
      {"db.example.com:http", false},
  };
  for (const auto& c : cases) {
    // The external host carries port 8443, yet rows with no port or with 9999 are allowed: ports
    // take no part in the match.
    EXPECT_EQ(hostAllowed(c.host, "db.example.com:8443"), c.allowed) << c.host;
    // An empty external host turns the check off, so even the rows refused above must pass.
    EXPECT_TRUE(hostAllowed(c.host, "")) << c.host;
  }
  // IPv6 literals match whatever their letter case and port.
  EXPECT_TRUE(hostAllowed("[2001:db8::7]:443", "[2001:DB8::7]"));
  EXPECT_FALSE(hostAllowed("[2001:db8::8]", "[2001:db8::7]"));
}

}  // namespace
}  // namespace skerry::web
