#pragma once

#include <string>

#include "log/client_text.hpp"
#include "web/http/http_message.hpp"

namespace skerry::web {

// The client address shown in log records (`ip`): the first entry of
// X-Forwarded-For, else X-Real-Ip, else the peer's host. It comes from the
// client unchecked, so it only ever goes into log records.
std::string getRealIP(const Request& req);

// getRealIP as a log attribute, cut like every value a client sends.
inline log::ClientText clientIP(const Request& req) {
  return log::ClientText(getRealIP(req));
}

}  // namespace skerry::web
