#pragma once

#include <openssl/types.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace skerry::web {

namespace beast = boost::beast;

// The server side of TLS over a connection's TCP stream, which keeps the
// time-outs, the cancelling and the socket options for both. It holds no
// record buffer between operations: what arrives is read into the
// reader's own buffer and decrypted from a per-thread one, and what is
// encrypted is kept only until the socket has taken it, so that an idle connection costs little
// more than OpenSSL's own state. One read and one write may be pending at
// once, on the stream's executor.
class TlsStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  TlsStream(beast::tcp_stream& next, boost::asio::ssl::context& context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() { return next_; }

  // The handshake as the server; `received` holds bytes already read from
  // the client. Completes with (error_code).
  template <class Token>
  auto async_handshake(boost::asio::const_buffer received, Token&& token) {
    return boost::asio::async_compose<Token, void(beast::error_code)>(
        InputOp<Handshake>{{}, *this, {received}}, token, next_);
  }
  template <class Token>
  auto async_handshake(Token&& token) {
    return async_handshake(boost::asio::const_buffer(), std::forward<Token>(token));
  }

  // Completes with (error_code, size_t) as a stream's read does: eof after
  // the client's close_notify, stream_truncated when the connection ends
  // without one, and the TCP stream's own errors (timeout, cancel) as they
  // are.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(beast::error_code, size_t)>(
        InputOp<Read>{{}, *this, {firstOf<boost::asio::mutable_buffer>(buffers)}}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(beast::error_code, size_t)>(
        WriteOp<ConstBuffers>{{}, *this, buffers}, token, next_);
  }

  // Tells the client that nothing more comes (close_notify) if the socket
  // takes it at once; never waits.
  void notifyClose();

 private:
  friend struct TlsBio;

  enum class Want { done, input, failed };
  struct Step {
    Want want = Want::done;
    beast::error_code ec;
    size_t n = 0;
  };
  struct Handshake {
    boost::asio::const_buffer received;
  };
  struct Read {
    boost::asio::mutable_buffer into;
  };

  // Reads only into the first buffer with room, as a stream's read may.
  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (Buffer b(*it); b.size() > 0) return b;
    }
    return {};
  }
  // What one write encrypts: the first buffer when it is large or alone,
  // else the first buffers gathered into a per-thread buffer, so that small
  // pieces (a chunk's size line, its data, its end) go out as one record.
  template <class ConstBuffers>
  static std::string_view plainOf(const ConstBuffers& buffers) {
    const auto begin = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    auto it = begin;
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return {};
    const boost::asio::const_buffer first(*it);
    if (first.size() >= writeLimit || std::next(it) == end) return viewOf(first);
    char* gathered = gatherBuffer();
    size_t n = 0;
    for (; it != end && n < writeLimit; ++it) {
      const boost::asio::const_buffer b(*it);
      const size_t take = std::min(b.size(), writeLimit - n);
      std::memcpy(gathered + n, b.data(), take);
      n += take;
    }
    return {gathered, n};
  }
  static std::string_view viewOf(boost::asio::const_buffer b) {
    return {static_cast<const char*>(b.data()), std::min(b.size(), writeLimit)};
  }
  static char* gatherBuffer();
  static char* receiveBuffer();

  // Four records at most per write.
  static constexpr size_t writeLimit = 4 * 16384;
  // The per-thread buffer that what arrives is read into holds a whole
  // record past what a wait took.
  static constexpr size_t waitLimit = 16 * 1024;
  static constexpr size_t receiveSize = 2 * waitLimit + 1024;

  // Takes the bytes read before the handshake began.
  void begin(const Handshake& handshake);
  void begin(const Read&) {}
  Step step(const Handshake&);
  Step step(const Read& read);
  Step write(std::string_view plain);
  // The outcome of an OpenSSL call that returned `result`.
  Step outcome(int result);
  // What a wait for input reads into: the reader's own buffer, which it
  // holds anyway, else one byte.
  boost::asio::mutable_buffer waitBuffer(const Handshake&) { return {&byte_, 1}; }
  static boost::asio::mutable_buffer waitBuffer(const Read& read) {
    return {read.into.data(), std::min(read.into.size(), waitLimit)};
  }
  // Takes the `n` bytes that a wait read into `into`, and what came after
  // them when they filled it.
  void received(boost::asio::mutable_buffer into, size_t n);
  void feed(const char* bytes, size_t n);
  // What the end of the TCP stream means for TLS.
  beast::error_code ended(beast::error_code ec) const;
  // Keeps what OpenSSL left unread past the per-thread buffer's next use.
  void keepInput();
  // The encrypted bytes to send, held until sent() says the socket took them.
  boost::asio::const_buffer takeOutput();
  void sent();
  // Sends what is encrypted, as far as the socket takes it at once.
  void sendNow();

  // Reading, or the handshake: runs the step and waits for the socket
  // while OpenSSL needs more of what the client sends.
  template <class Kind>
  struct InputOp : boost::asio::coroutine {
    TlsStream& s;
    Kind kind;
    Step result{};
    bool suspended = false;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, size_t n = 0) {
      BOOST_ASIO_CORO_REENTER(*this) {
        s.begin(kind);
        for (;;) {
          result = s.step(kind);
          // Only the handshake waits for what it sends; a read's output
          // (an alert) goes out if the socket takes it now.
          while (std::is_same_v<Kind, Handshake> && s.hasOutput()) {
            s.writing_ = true;
            BOOST_ASIO_CORO_YIELD boost::asio::async_write(s.next_, s.takeOutput(),
                                                           std::move(self));
            suspended = true;
            s.writing_ = false;
            s.sent();
            if (ec) {
              if (result.want != Want::failed) result = {Want::failed, s.ended(ec), 0};
              s.out_.clear();
            }
          }
          if (result.want != Want::input) break;
          BOOST_ASIO_CORO_YIELD s.next_.async_read_some(s.waitBuffer(kind), std::move(self));
          suspended = true;
          if (ec) {
            result = {Want::failed, s.ended(ec), 0};
            break;
          }
          s.received(s.waitBuffer(kind), n);
        }
        // A handler is never called from within the call that began it.
        if (!suspended) {
          BOOST_ASIO_CORO_YIELD boost::asio::post(s.next_.get_executor(), std::move(self));
        }
        if constexpr (std::is_same_v<Kind, Handshake>) {
          self.complete(result.ec);
        } else {
          self.complete(result.ec, result.ec ? 0 : result.n);
        }
      }
    }
  };

  template <class ConstBuffers>
  struct WriteOp : boost::asio::coroutine {
    TlsStream& s;
    ConstBuffers buffers;
    Step result{};
    bool suspended = false;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, size_t = 0) {
      BOOST_ASIO_CORO_REENTER(*this) {
        // Gathered only now: the per-thread buffer is not kept across a wait.
        result = s.write(plainOf(buffers));
        // Whatever a read left unsent goes first, since it was encrypted first.
        while (result.want != Want::failed && s.hasOutput()) {
          s.writing_ = true;
          BOOST_ASIO_CORO_YIELD boost::asio::async_write(s.next_, s.takeOutput(), std::move(self));
          suspended = true;
          s.writing_ = false;
          s.sent();
          if (ec) result = {Want::failed, s.ended(ec), 0};
        }
        if (!suspended) {
          BOOST_ASIO_CORO_YIELD boost::asio::post(s.next_.get_executor(), std::move(self));
        }
        self.complete(result.ec, result.ec ? 0 : result.n);
      }
    }
  };

  bool hasOutput() const { return !out_.empty(); }

  beast::tcp_stream& next_;
  SSL* ssl_;
  // Received and not yet taken by OpenSSL: a view of the per-thread buffer
  // during a step, else of in_, which holds bytes only between reads that
  // ended inside a record.
  std::string_view input_;
  std::string in_;
  bool inputHeld_ = false;
  // Encrypted and not yet handed to the socket; sending_ is what a write
  // under way holds.
  std::string out_;
  std::string sending_;
  bool writing_ = false;
  // After a fatal error OpenSSL is not asked for anything more.
  bool broken_ = false;
  // The one byte a wait for input reads.
  char byte_ = 0;
};

}  // namespace skerry::web
