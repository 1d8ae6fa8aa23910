/*
 * Tests the JSON list of scrape targets made from the configured servers, first through
 * Discovery::render and tagLabelName directly, then over HTTP. The route test registers the
 * endpoint on a fresh router and server for each row and sends a hand-written request. It then
 * compares the start of the body to see which address the reply gives to its reader.
 */
#include "web/metrics/discovery.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/config.hpp"
#include "web/http_client.hpp"
#include "web/test_server.hpp"

namespace skerry::web {
namespace {

shell::configServer server(std::string name, std::vector<std::string> tags = {}) {
  shell::configServer s;
  s.Name = std::move(name);
  s.ConnStr = "host=x";
  s.Tags = std::move(tags);
  return s;
}

// The names are out of order and pg1 appears twice, so the expected text shows sorting and
// merging: one pg1 group carries the tags of both entries, with "prod" only once.
shell::configType fleet() {
  shell::configType cfg;
  cfg.Server = {server("pg2"), server("pg1", {"prod", "eu-west 1"}),
                server("pg1", {"prod", "Eu.West"}), server("w\"eird")};
  return cfg;
}

TEST(Discovery, oneTargetGroupPerServer) {
  const Discovery d(fleet(), "/mon/", "");
  EXPECT_EQ(d.render("db.example:8080"),
            R"([{"targets":["db.example:8080"],"labels":{"__metrics_path__":"/mon/metrics",)"
            R"("__param_server":"pg1","instance":"pg1","server":"pg1","tag_Eu_West":"1",)"
            R"("tag_eu_west_1":"1","tag_prod":"1"}},)"
            R"({"targets":["db.example:8080"],"labels":{"__metrics_path__":"/mon/metrics",)"
            R"("__param_server":"pg2","instance":"pg2","server":"pg2"}},)"
            R"({"targets":["db.example:8080"],"labels":{"__metrics_path__":"/mon/metrics",)"
            R"("__param_server":"w\"eird","instance":"w\"eird","server":"w\"eird"}}])"
            "\n");
  // With no servers the result is still a valid JSON array, not an empty text.
  shell::configType none;
  EXPECT_EQ(Discovery(none, "", "").render("h:1"), "[]\n");
}

// Each byte other than an ASCII letter, digit or underscore becomes one underscore. "é" is two
// bytes in UTF-8, so it gives "tag_" plus two more. A leading digit is kept, since the prefix
// comes before it.
TEST(Discovery, tagsBecomeLabelNames) {
  const struct {
    std::string_view tag;
    std::string_view want;
  } cases[] = {
      {"prod", "tag_prod"},     {"9lives", "tag_9lives"}, {"a-b.c d", "tag_a_b_c_d"},
      {"Zone_A", "tag_Zone_A"}, {"é", "tag___"},          {"x=\"1\"", "tag_x__1_"},
      {"__meta", "tag___meta"},
  };
  for (const auto& c : cases) EXPECT_EQ(tagLabelName(c.tag), c.want) << c.tag;
}

// The external URL wins over Host, and a malformed or absent Host falls back to the connection's
// own address. A URL without a port gets its scheme's default, 443 or 80, while a Host without one
// is used as it stands.
TEST(Discovery, addressFromExternalUrlHostOrConnection) {
  const struct {
    std::string_view exturl;
    std::string_view host;  // empty: an HTTP/1.0 request without Host
    std::string_view want;
    bool https = false;
  } cases[] = {
      {"", "localhost", "localhost"},
      {"", "mon.example:9187", "mon.example:9187"},
      {"", "[::1]:9187", "[::1]:9187"},
      {"", "", "127.0.0.1:"},
      {"", "evil/x:1", "127.0.0.1:"},
      {"", "a:b", "127.0.0.1:"},
      {"", "[zz]:1", "127.0.0.1:"},
      {"https://mon.example/base", "localhost", "mon.example:443", true},
      {"http://mon.example:8080/", "localhost", "mon.example:8080"},
      {"http://[::1]/", "localhost", "[::1]:80"},
      {"https://[2001:db8::1]:8443", "localhost", "[2001:db8::1]:8443", true},
  };
  for (const auto& c : cases) {
    shell::configType cfg;
    cfg.Server = {server("a")};
    auto router = std::make_shared<Router>();
    ASSERT_TRUE(registerDiscoveryRoute("/base", c.exturl, *router, cfg));
    testing::TestServer srv(router);
    testing::Client client(srv.endpoint());
    std::string reply;
    if (c.host.empty()) {
      // Both requests are sent as raw text because Client::request sets Host to "localhost"
      // itself, which would hide these cases.
      client.send("GET /base/api/v1/sd HTTP/1.0\r\n\r\n");
    } else {
      client.send("GET /base/api/v1/sd HTTP/1.1\r\nHost: " + std::string(c.host) + "\r\n\r\n");
    }
    const auto res = client.read();
    ASSERT_EQ(res.result(), http::status::ok) << c.host;
    EXPECT_EQ(res[http::field::content_type], "application/json");
    std::string want(c.want);
    // A wanted address ending in a colon is completed with the test server's port, known only once
    // it runs.
    if (want.ends_with(':')) want += std::to_string(srv.endpoint().port());
    // The closing quote and bracket are part of the prefix, so an address with anything extra
    // after it fails.
    EXPECT_TRUE(res.body().starts_with(R"([{"targets":[")" + want + "\"]")) << res.body();
    // Compared in both directions: the label has to be there for https and missing otherwise.
    EXPECT_EQ(res.body().find(R"("__scheme__":"https")") != std::string::npos, c.https)
        << res.body();
  }
}

}  // namespace
}  // namespace skerry::web
