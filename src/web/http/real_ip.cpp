#include "web/http/real_ip.hpp"

namespace skerry::web {

std::string getRealIP(const Request& req) {
  if (const std::string_view fwd = req.header("X-Forwarded-For"); !fwd.empty()) {
    return std::string(fwd.substr(0, fwd.find(',')));
  }
  if (const std::string_view real = req.header("X-Real-Ip"); !real.empty()) {
    return std::string(real);
  }
  // The last colon precedes the port: "[::1]:5678" gives "[::1]".
  return req.remote.substr(0, req.remote.rfind(':'));
}

}  // namespace skerry::web
