/*
 * Plays a PostgreSQL server on the loopback address for client tests. One thread accepts
 * connections and gives each its own thread, which answers TLS and GSS requests with a refusal,
 * then either holds a cancel request open, fails the startup or completes it and leaves a
 * statement unanswered. The accept thread, the connection threads and the destructor share the
 * lists of descriptors and threads under one mutex. Shutting a socket down is what ends a blocked
 * accept or read, so the destructor can join every thread.
 */
#include "support/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace skerry::test {
namespace {

// These codes stand where an ordinary startup packet carries its protocol version, so the first
// four bytes of the body tell the kinds apart.
constexpr std::uint32_t sslRequest = 80877103;
constexpr std::uint32_t gssRequest = 80877104;
constexpr std::uint32_t cancelRequest = 80877102;

// A stream may deliver fewer bytes than asked for, so this reads on until n is used up. A
// connection that ends halfway counts as a failure.
bool readAll(int fd, char* at, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, at, n);
    if (got <= 0) return false;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a client that has already gone would raise SIGPIPE and could end the
    // whole test process.
    const ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

std::uint32_t readInt(const char* p) {
  std::uint32_t v = 0;
  // Most significant byte first. The cast keeps a byte of 0x80 or more from being sign-extended
  // over the bits already gathered.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void appendInt(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// One backend message: its type, its length, its body.
std::string message(char type, std::string_view body) {
  std::string out(1, type);
  // The length counts its own four bytes but not the type byte: a body of "SET" and its zero gives
  // 8.
  appendInt(out, static_cast<std::uint32_t>(body.size() + 4));
  out.append(body);
  return out;
}

// A text as the protocol carries it, ended by a zero byte.
std::string cstr(std::string_view text) {
  std::string out(text);
  out.push_back('\0');
  return out;
}

std::string field(char code, std::string_view value) {
  return std::string(1, code) + cstr(value);
}

// A startup-phase packet (no type byte); empty at the end of the stream.
std::string readPacket(int fd) {
  char head[4];
  if (!readAll(fd, head, 4)) return {};
  const std::uint32_t len = readInt(head);
  // The length includes itself, so 8 is the least that leaves room for a four-byte code; the upper
  // limit bounds the allocation below.
  if (len < 8 || len > 10000) return {};
  std::string body(len - 4, '\0');
  if (!readAll(fd, body.data(), body.size())) return {};
  return body;
}

// Reads until the client goes away or the server ends.
void holdOpen(int fd) {
  char sink[4096];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
}

}  // namespace

FakeServer::FakeServer(Mode mode, std::string error)
    : mode_(mode), error_(std::move(error)), listenFd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  // The port stays 0, which lets bind pick a free one; getsockname then writes the chosen port
  // back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeServer::~FakeServer() {
  // Wakes the accept and every read that blocks.
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined first, so that no connection can be added to open_ or threads_ during the steps below.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // The mutex must be free again here, because each connection thread takes it in forget() before
  // it ends.
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
}

std::string FakeServer::connStr() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=x dbname=x";
}

void FakeServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    // Held until the thread is stored, so a connection that ends at once waits in forget() until
    // its descriptor is listed.
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeServer::forget(int fd) {
  std::lock_guard lock(mutex_);
  // Erasing and closing under one lock keeps the destructor from shutting down a number that the
  // system has since given to another descriptor.
  std::erase(open_, fd);
  ::close(fd);
}

void FakeServer::serve(int fd) {
  std::string startup;
  // A client that gets "N" goes on over the same connection, perhaps with the other encryption
  // request, so packets are read until a startup or a cancel comes.
  for (;;) {
    startup = readPacket(fd);
    if (startup.size() < 4) return forget(fd);
    const std::uint32_t code = readInt(startup.data());
    if (code == sslRequest || code == gssRequest) {
      if (!writeAll(fd, "N")) return forget(fd);
      continue;
    }
    if (code == cancelRequest) {
      ++cancels_;
      holdOpen(fd);
      return forget(fd);
    }
    break;
  }
  if (mode_ == Mode::refuseStartup) {
    // Each field is a code byte and a zero-terminated text; the lone zero byte at the end closes
    // the list.
    const std::string body = field('S', "FATAL") + field('V', "FATAL") + field('C', "28000") +
                             field('M', error_) + cstr("");
    (void)writeAll(fd, message('E', body));
    return forget(fd);
  }

  // An authentication message holding zero means that no password is asked for.
  std::string ready = message('R', std::string(4, '\0'));
  std::string key;
  appendInt(key, 4242);
  appendInt(key, 1);
  ready += message('S', cstr("server_version") + cstr("16.0"));
  ready += message('K', key);
  ready += message('Z', "I");
  if (!writeAll(fd, ready)) return forget(fd);
  // The connect's own statement is answered; the first one after it hangs.
  for (;;) {
    char head[5];
    if (!readAll(fd, head, 5)) return forget(fd);
    std::string body(readInt(head + 1) - 4, '\0');
    if (!readAll(fd, body.data(), body.size())) return forget(fd);
    if (head[0] == 'X') return forget(fd);
    if (head[0] == 'Q' && body.find("DateStyle") != std::string::npos) {
      if (!writeAll(fd, message('C', cstr("SET")) + message('Z', "I"))) {
        return forget(fd);
      }
      continue;
    }
    // Any other message gets no reply; input is read and dropped until the client leaves or the
    // destructor shuts the socket down.
    holdOpen(fd);
    return forget(fd);
  }
}

}  // namespace skerry::test
