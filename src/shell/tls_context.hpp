#pragma once

#include <memory>

#include "error.hpp"
#include "shell/web_config.hpp"

using SSL_CTX = struct ssl_ctx_st;

namespace skerry::shell {

// A server's TLS settings made from the [Web] table: its certificate chain
// and key, the client CAs it requires, the least protocol version.
using TlsContext = std::shared_ptr<SSL_CTX>;

// Reads the files the table names. A file that is missing, unreadable, not
// PEM, or a key that is not the certificate's is an error naming the file
// and the reason.
Result<TlsContext> loadTlsContext(const webType& web);

}  // namespace skerry::shell
