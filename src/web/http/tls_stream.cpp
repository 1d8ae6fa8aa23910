/*
 * Runs OpenSSL as a TLS server without letting it touch the socket: a custom BIO feeds it from
 * input_ and collects its records in out_, while waiting on the socket is left to the operations
 * in the header. Each step clears the thread's error queue, calls OpenSSL and turns the result
 * into a Step; a handshake or read step then saves the unread input. Received bytes first sit in a
 * buffer shared by the streams of a thread, so nothing may suspend between receiving and that
 * saving.
 */
#include "web/http/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <climits>
#include <memory>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

namespace skerry::web {

namespace asio = boost::asio;

namespace {

[[noreturn]] void fail(const char* what) {
  throw boost::system::system_error(
      beast::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()), what);
}

}  // namespace

// OpenSSL reads from the stream's input and writes into its output, which
// never refuses: what to send is the stream's to hold, not a BIO's.
struct TlsBio {
  static TlsStream& of(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* out, int size) {
    TlsStream& s = of(bio);
    BIO_clear_retry_flags(bio);
    if (s.input_.empty()) {
      // The retry flag makes SSL_get_error report SSL_ERROR_WANT_READ; a bare -1 would count as a
      // failed system call.
      BIO_set_retry_read(bio);
      return -1;
    }
    const size_t n = std::min(s.input_.size(), static_cast<size_t>(size));
    std::memcpy(out, s.input_.data(), n);
    s.input_.remove_prefix(n);
    return static_cast<int>(n);
  }

  static int write(BIO* bio, const char* in, int size) {
    BIO_clear_retry_flags(bio);
    of(bio).out_.append(in, static_cast<size_t>(size));
    return size;
  }

  // OpenSSL flushes during the handshake and takes a result of 0 as failure. There is nothing to
  // do for it, as write has already stored the bytes.
  static long ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls stream");
      if (m == nullptr) fail("tls stream");
      BIO_meth_set_read(m, read);
      BIO_meth_set_write(m, write);
      BIO_meth_set_ctrl(m, ctrl);
      BIO_meth_set_create(m, create);
      return m;
    }();
    return made;
  }
};

TlsStream::TlsStream(beast::tcp_stream& next, asio::ssl::context& context)
    : next_(next), ssl_(SSL_new(context.native_handle())) {
  if (ssl_ == nullptr) fail("tls stream");
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  BIO* bio = BIO_new(TlsBio::method());
  if (bio == nullptr) {
    // The destructor does not run when the constructor throws, so ssl_ is freed by hand.
    SSL_free(ssl_);
    fail("tls stream");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
}

// Both allocated by the threads that serve TLS only, at their first use.
char* TlsStream::receiveBuffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique<char[]>(receiveSize);
  return buffer.get();
}

char* TlsStream::gatherBuffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique<char[]>(writeLimit);
  return buffer.get();
}

void TlsStream::begin(const Handshake& handshake) {
  in_.append(static_cast<const char*>(handshake.received.data()), handshake.received.size());
  input_ = in_;
  inputHeld_ = true;
}

TlsStream::Step TlsStream::step(const Handshake&) {
  ERR_clear_error();
  const Step out = outcome(SSL_do_handshake(ssl_));
  keepInput();
  return out;
}

TlsStream::Step TlsStream::step(const Read& read) {
  if (read.into.size() == 0) return {};
  ERR_clear_error();
  const int size = static_cast<int>(std::min<size_t>(read.into.size(), INT_MAX));
  const Step out = outcome(SSL_read(ssl_, read.into.data(), size));
  keepInput();
  sendNow();
  return out;
}

TlsStream::Step TlsStream::write(std::string_view plain) {
  if (plain.empty()) return {};
  ERR_clear_error();
  Step out = outcome(SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())));
  // Only a renegotiation would make a write read, and it is not offered.
  if (out.want == Want::input) out = {Want::failed, asio::ssl::error::unexpected_result, 0};
  return out;
}

// As Asio's TLS stream reports them, so that callers tell the same cases apart.
TlsStream::Step TlsStream::outcome(int result) {
  // SSL_get_error looks at the error queue, so it comes before ERR_get_error, which removes an
  // entry.
  const int error = SSL_get_error(ssl_, result);
  const auto code = static_cast<int>(ERR_get_error());
  switch (error) {
    case SSL_ERROR_NONE:
      return {Want::done, {}, result > 0 ? static_cast<size_t>(result) : 0};
    case SSL_ERROR_WANT_READ:
      return {Want::input, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {Want::failed, asio::error::eof, 0};
    case SSL_ERROR_SSL:
      broken_ = true;
      return {Want::failed, {code, asio::error::get_ssl_category()}, 0};
    case SSL_ERROR_SYSCALL:
      broken_ = true;
      if (code == 0) return {Want::failed, asio::ssl::error::unspecified_system_error, 0};
      return {Want::failed, {code, asio::error::get_ssl_category()}, 0};
    default:
      broken_ = true;
      return {Want::failed, asio::ssl::error::unexpected_result, 0};
  }
}

void TlsStream::received(asio::mutable_buffer into, size_t n) {
  // The reader's buffer is where OpenSSL puts what it decrypts.
  char* buffer = receiveBuffer();
  std::memcpy(buffer, into.data(), n);
  // A full wait buffer hints that more has arrived. The handshake waits with one byte, so it gets
  // here with n = 1 and may take 33791 bytes more (receiveSize is 2 * 16384 + 1024 = 33792).
  if (n == into.size()) {
    // What came after; an end or an error shows at the next wait.
    const ssize_t more =
        ::recv(next_.socket().native_handle(), buffer + n, receiveSize - n, MSG_DONTWAIT);
    if (more > 0) n += static_cast<size_t>(more);
  }
  feed(buffer, n);
}

void TlsStream::feed(const char* bytes, size_t n) {
  if (input_.empty()) {
    input_ = {bytes, n};
    inputHeld_ = false;
    return;
  }
  // Only a view of in_ outlives a step (keepInput).
  in_.erase(0, static_cast<size_t>(input_.data() - in_.data()));
  in_.append(bytes, n);
  input_ = in_;
}

// The swaps with an empty string free the memory, which clear() would keep. If 5 unread bytes lie
// in the per-thread buffer, they are copied into in_; if they are in in_ already, only what
// precedes them is cut, since input_ points into that same string.
void TlsStream::keepInput() {
  if (input_.empty()) {
    std::string().swap(in_);
    inputHeld_ = false;
    return;
  }
  if (inputHeld_) {
    in_.erase(0, static_cast<size_t>(input_.data() - in_.data()));
  } else {
    in_.assign(input_);
    inputHeld_ = true;
  }
  input_ = in_;
}

beast::error_code TlsStream::ended(beast::error_code ec) const {
  if (ec != asio::error::eof) return ec;
  // The eof passes only if the client sent close_notify and no output is left unsent; otherwise it
  // becomes stream_truncated.
  if (hasOutput() || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0)
    return asio::ssl::error::stream_truncated;
  return ec;
}

asio::const_buffer TlsStream::takeOutput() {
  // Output that a read produces during the send goes to the emptied out_, so the bytes lent to the
  // socket do not move.
  sending_ = std::move(out_);
  out_.clear();
  return asio::buffer(sending_);
}

void TlsStream::sent() {
  std::string().swap(sending_);
}

void TlsStream::sendNow() {
  // The bytes of a write under way must reach the socket first, since TLS records have to arrive
  // in the order they were encrypted; that write's loop sends out_ afterwards.
  if (writing_ || out_.empty() || !next_.socket().is_open()) return;
  const ssize_t n =
      ::send(next_.socket().native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // Unsent bytes stay in out_ for the next write, and a failure is not reported here. With 300 of
  // 1000 bytes taken, 700 remain.
  if (n <= 0) return;
  out_.erase(0, static_cast<size_t>(n));
  if (out_.empty()) std::string().swap(out_);
}

void TlsStream::notifyClose() {
  if (broken_ || !SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  sendNow();
}

}  // namespace skerry::web
