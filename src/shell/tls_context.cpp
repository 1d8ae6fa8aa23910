/*
 * Builds an OpenSSL server context from the files that the web settings name. loadTlsContext sets
 * the protocol limits, then loads the certificate chain, the key and, if a file is named, the
 * client CAs; the key must come after the certificate because it is checked against it. Files are
 * read whole into memory with a size bound and parsed from there. Failure reasons come from
 * OpenSSL's error queue, which is cleared before parsing so that an old entry is not taken for a
 * new failure. On failure the half-built context is freed with its shared_ptr.
 */
#include "shell/tls_context.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "text/quote.hpp"
#include "text/system_error.hpp"

namespace skerry::shell {

namespace {

// Certificates and keys are small; the bound keeps a wrong path such as
// /dev/zero from exhausting memory.
constexpr size_t maxPemSize = size_t{1} << 20;

// The deleters let unique_ptr free OpenSSL objects on every early return.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// OpenSSL's reason for the last failure, and its queue emptied.
std::string openSSLReason() {
  // The newest entry is the one reported. Its text lives in a string table, not in the queue, so
  // it outlasts the clearing below; a code without a text gives null.
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

std::string fileName(std::string_view key, std::string_view path) {
  return "Web." + std::string(key) + " " + text::quote(path);
}

Result<std::string> readPem(std::string_view key, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fileName(key, path) + ": " + text::systemError("open", path, errno));
  std::string text;
  char buf[16384];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte arrives; that is no failure, so it is tried
    // again. A result of 0 is the end of the file and leaves err at 0.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after the append, so the text can exceed the bound by one buffer at most: 1048576 +
    // 16384 = 1064960 bytes. This also keeps the size within the int that BIO_new_mem_buf takes.
    if (text.size() > maxPemSize) {
      err = EFBIG;
      break;
    }
  }
  ::close(fd);
  if (err != 0) return fail(fileName(key, path) + ": " + text::systemError("read", path, err));
  return text;
}

// Every certificate in a PEM text, in order; none is an error.
Result<std::vector<Certificate>> readCertificates(std::string_view key, const std::string& path) {
  auto pem = readPem(key, path);
  if (!pem) return std::unexpected(pem.error());
  // The BIO reads the string in place without copying it, so pem must outlive it and stay
  // unchanged while parsing.
  const Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  std::vector<Certificate> out;
  ERR_clear_error();
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  // The end of the text shows as "no start line": only then is all well.
  const unsigned long last = ERR_peek_last_error();
  // The loop above ends with null both at the end of the text and at a damaged block. Two good
  // certificates followed by a broken one leave another reason in the queue, so the whole file is
  // refused instead of yielding a short chain.
  const bool ended = last == 0 || ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (!out.empty() && ended) {
    ERR_clear_error();
    return out;
  }
  const std::string reason = ended ? "no certificate found" : openSSLReason();
  ERR_clear_error();
  return fail(fileName(key, path) + ": " + reason);
}

Status useCertificates(SSL_CTX* ctx, const webType& web) {
  auto chain = readCertificates("TLSCertFile", web.TLSCertFile);
  if (!chain) return std::unexpected(chain.error());
  // The first certificate is the server's own and the rest are sent as its chain, so the order in
  // the file matters. The context takes its own references, and the vector may then free its own.
  // readCertificates gives at least one element, so front() exists.
  if (SSL_CTX_use_certificate(ctx, chain->front().get()) != 1) {
    return fail(fileName("TLSCertFile", web.TLSCertFile) + ": " + openSSLReason());
  }
  for (size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) {
      return fail(fileName("TLSCertFile", web.TLSCertFile) + ": " + openSSLReason());
    }
  }
  return {};
}

Status useKey(SSL_CTX* ctx, const webType& web) {
  auto pem = readPem("TLSKeyFile", web.TLSKeyFile);
  if (!pem) return std::unexpected(pem.error());
  const Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  ERR_clear_error();
  const std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The text is gone with the buffer; no copy of the key stays behind.
  OPENSSL_cleanse(pem->data(), pem->size());
  // Tested only after the wipe, so that a text that fails to parse is wiped too.
  if (!key) return fail(fileName("TLSKeyFile", web.TLSKeyFile) + ": " + openSSLReason());
  // The check compares the key with the certificate already in the context, so useCertificates
  // must have run before.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return fail(fileName("TLSKeyFile", web.TLSKeyFile) + " does not match " +
                fileName("TLSCertFile", web.TLSCertFile) + ": " + openSSLReason());
  }
  return {};
}

Status requireClientCertificates(SSL_CTX* ctx, const webType& web) {
  auto cas = readCertificates("TLSClientCAFile", web.TLSClientCAFile);
  if (!cas) return std::unexpected(cas.error());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& ca : *cas) {
    // The store is what client certificates are verified against; the client CA list only supplies
    // the names sent to clients in the handshake, so that they can choose a fitting certificate.
    if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
      return fail(fileName("TLSClientCAFile", web.TLSClientCAFile) + ": " + openSSLReason());
    }
  }
  // SSL_VERIFY_PEER alone asks for a certificate but still admits a client that sends none; the
  // second flag refuses it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return {};
}

}  // namespace

Result<TlsContext> loadTlsContext(const webType& web) {
  TlsContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return fail("tls: " + openSSLReason());
  SSL_CTX* c = ctx.get();
  // Every value other than "1.3", the empty one included, gives TLS 1.2 here; unknown versions are
  // refused by webType::IsValid, not by this line.
  SSL_CTX_set_min_proto_version(
      c, web.TLSMinVersion == tlsVersion13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Renegotiation asked by a client costs the server a handshake each time.
  SSL_CTX_set_options(
      c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their read and write buffers back, which saves memory when many stay
  // open.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  // Resumed sessions need a context of their own when clients are verified.
  static constexpr unsigned char sessionContext[] = "sabrel-skerry";
  // The terminating NUL is left out: sizeof gives 14, the identifier is 13 bytes, and OpenSSL
  // accepts at most 32.
  SSL_CTX_set_session_id_context(c, sessionContext, sizeof sessionContext - 1);
  if (auto ok = useCertificates(c, web); !ok) return std::unexpected(ok.error());
  if (auto ok = useKey(c, web); !ok) return std::unexpected(ok.error());
  if (!web.TLSClientCAFile.empty()) {
    if (auto ok = requireClientCertificates(c, web); !ok) return std::unexpected(ok.error());
  }
  return ctx;
}

}  // namespace skerry::shell
