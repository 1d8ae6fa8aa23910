#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/ssl/context.hpp>

#include "error.hpp"
#include "shell/web_config.hpp"

namespace skerry::web {

// The TLS settings that new connections take. The certificate, key and
// client CA files are looked at again when a connection arrives, at most
// once per check interval; when one has changed, a good new set replaces the
// old for connections from then on, and a bad one is logged and the old kept.
// Open connections hold the context they began with. Any thread.
class TlsContexts {
 public:
  static constexpr std::chrono::nanoseconds defaultCheckInterval = std::chrono::minutes(1);

  // Reads the files; the error is loadTlsContext's.
  static Result<std::shared_ptr<TlsContexts>> make(
      shell::webType web, std::chrono::nanoseconds checkInterval = defaultCheckInterval);

  std::shared_ptr<boost::asio::ssl::context> current();

  // What tells a changed file: its inode, size and modification time.
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::chrono::nanoseconds modified{0};
    bool operator==(const FileStamp&) const = default;
  };

 private:
  using Stamps = std::array<FileStamp, 3>;

  TlsContexts(shell::webType web, std::chrono::nanoseconds interval)
      : web_(std::move(web)), interval_(interval) {}
  Stamps stamps() const;
  Status load();
  void reloadIfChanged();

  const shell::webType web_;
  const std::chrono::nanoseconds interval_;
  std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> context_;  // under mu_
  Stamps stamps_{};                                     // under mu_
  std::chrono::steady_clock::time_point checked_{};     // under mu_
};

// The check interval: a minute, or for tests the duration in the
// environment variable SABREL_SKERRY_TLS_CHECK_INTERVAL.
std::chrono::nanoseconds tlsCheckInterval();

}  // namespace skerry::web
