/*
 * Runs getRealIP over a table of headers and peers, and peerText over addresses that differ in
 * their written form. The first entry of X-Forwarded-For wins, then X-Real-Ip, then the peer
 * without its port.
 */
#include "web/http/real_ip.hpp"

#include <gtest/gtest.h>

namespace skerry::web {
namespace {

TEST(GetRealIP, prefersForwardingHeadersOverThePeer) {
  struct {
    const char* forwardedFor;
    const char* realIp;
    const char* remote;
    const char* expected;
  } cases[] = {
      {"10.0.0.1, 10.0.0.2", "", "127.0.0.1:5000", "10.0.0.1"},
      {"10.0.0.1 ,x", "", "127.0.0.1:5000", "10.0.0.1 "},  // taken as sent
      {"", "192.168.1.9", "127.0.0.1:5000", "192.168.1.9"},
      {"10.0.0.1", "192.168.1.9", "127.0.0.1:5000", "10.0.0.1"},
      {"", "", "127.0.0.1:5000", "127.0.0.1"},
      {"", "", "[::1]:51234", "[::1]"},
      {"", "", "no-port", "no-port"},
  };
  for (const auto& c : cases) {
    RequestMessage msg(http::verb::get, "/", 11);
    // An empty string in the table leaves the header out, rather than sending it with an empty
    // value.
    if (*c.forwardedFor) msg.set("X-Forwarded-For", c.forwardedFor);
    if (*c.realIp) msg.set("X-Real-Ip", c.realIp);
    Request req;
    // The request holds only a pointer, so msg is declared before req and outlives it.
    req.msg = &msg;
    req.remote = c.remote;
    EXPECT_EQ(getRealIP(req), c.expected) << c.forwardedFor << "|" << c.realIp << "|" << c.remote;
  }
}

TEST(PeerText, writesIPv6InBracketsAndMappedIPv4Plainly) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(peerText(ip::make_address("127.0.0.1"), 80), "127.0.0.1:80");
  EXPECT_EQ(peerText(ip::make_address("::1"), 51234), "[::1]:51234");
  EXPECT_EQ(peerText(ip::make_address("::ffff:10.1.2.3"), 9), "10.1.2.3:9");
}

}  // namespace
}  // namespace skerry::web
