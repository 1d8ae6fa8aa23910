#include "web/server/tls_contexts.hpp"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "log/log.hpp"
#include "shell/tls_context.hpp"
#include "text/duration.hpp"

namespace skerry::web {

namespace {

TlsContexts::FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {.device = st.st_dev,
          .inode = st.st_ino,
          .size = st.st_size,
          .modified = std::chrono::seconds(st.st_mtim.tv_sec) +
                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
}

}  // namespace

Result<std::shared_ptr<TlsContexts>> TlsContexts::make(shell::webType web,
                                                       std::chrono::nanoseconds checkInterval) {
  std::shared_ptr<TlsContexts> out(new TlsContexts(std::move(web), checkInterval));
  std::lock_guard lock(out->mu_);
  out->stamps_ = out->stamps();
  if (auto ok = out->load(); !ok) return std::unexpected(ok.error());
  out->checked_ = std::chrono::steady_clock::now();
  return out;
}

TlsContexts::Stamps TlsContexts::stamps() const {
  return {stampOf(web_.TLSCertFile), stampOf(web_.TLSKeyFile), stampOf(web_.TLSClientCAFile)};
}

// Under mu_.
Status TlsContexts::load() {
  auto loaded = shell::loadTlsContext(web_);
  if (!loaded) return std::unexpected(loaded.error());
  // The asio context takes a reference of its own to the OpenSSL one.
  SSL_CTX_up_ref(loaded->get());
  context_ = std::make_shared<boost::asio::ssl::context>(loaded->get());
  return {};
}

// Under mu_. A certificate renewed by copying over the old file changes the
// size or time; one renewed by renaming a new file into place, the inode.
void TlsContexts::reloadIfChanged() {
  const auto now = std::chrono::steady_clock::now();
  if (now - checked_ < interval_) return;
  checked_ = now;
  const Stamps seen = stamps();
  if (seen == stamps_) return;
  // A bad set is reported once, not at every check, until the files change again.
  stamps_ = seen;
  if (auto ok = load(); !ok) {
    log::error("failed to reload tls certificate, keeping the previous one", {"error", ok.error()});
    return;
  }
  log::info("reloaded tls certificate", {"file", web_.TLSCertFile});
}

std::shared_ptr<boost::asio::ssl::context> TlsContexts::current() {
  std::lock_guard lock(mu_);
  reloadIfChanged();
  return context_;
}

std::chrono::nanoseconds tlsCheckInterval() {
  const char* set = std::getenv("SABREL_SKERRY_TLS_CHECK_INTERVAL");
  if (set == nullptr) return TlsContexts::defaultCheckInterval;
  const auto interval = text::parseDuration(set);
  return interval ? *interval : TlsContexts::defaultCheckInterval;
}

}  // namespace skerry::web
