#include "shell/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text/quote.hpp"
#include "text/system_error.hpp"

namespace skerry::shell {

namespace {

struct SocketAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// An abstract name is the name's bytes after a NUL, with no NUL at the end:
// its length is part of the name.
Result<SocketAddress> socketAddress(std::string_view name) {
  const bool abstract = name.starts_with('@');
  SocketAddress out;
  const size_t room = sizeof out.addr.sun_path - (abstract ? 0 : 1);
  if (!abstract && !name.starts_with('/')) {
    return fail("NOTIFY_SOCKET " + text::quote(name) + " is neither a path nor an abstract name");
  }
  if (name.size() > room) return fail("NOTIFY_SOCKET " + text::quote(name) + " is too long");
  out.addr.sun_family = AF_UNIX;
  std::memcpy(out.addr.sun_path, name.data(), name.size());
  if (abstract) out.addr.sun_path[0] = '\0';
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return out;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Status notifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return {};
  const auto address = socketAddress(name);
  if (!address) return std::unexpected(address.error());
  const Descriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return fail("socket: " + text::errnoText(errno));
  // Sent from the event loop: a manager that does not read makes this fail,
  // never wait.
  if (::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&address->addr), address->length) < 0) {
    return fail(text::systemError("send to", name, errno));
  }
  return {};
}

}  // namespace skerry::shell
