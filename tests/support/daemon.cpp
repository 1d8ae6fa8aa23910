/*
 * Gives daemon tests a server entry that cannot connect, log lines stripped of time and source,
 * and an unused loopback port.
 */
#include "support/daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <stdexcept>

namespace skerry::testing {

std::string downServer(const std::string& name) {
  return "[[Server]]\nName = \"" + name +
         "\"\nConnStr = \"host=127.0.0.1 port=1 user=x dbname=x\"\n";
}

std::vector<std::string> logMessages(const std::string& log) {
  // Static, so the pattern is compiled once. "D T INFO x.cpp:12 ready" gives "INFO ready", and
  // lines of another shape are skipped.
  static const std::regex line(R"(^\S+ \S+ (\w+) \S+:\d+ (.*)$)");
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back(m[1].str() + " " + m[2].str());
  }
  return out;
}

unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at zero, so bind picks a free one and getsockname reads it back.
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(addr.sin_port);
}

}  // namespace skerry::testing
