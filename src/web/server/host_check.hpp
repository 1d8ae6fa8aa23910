#pragma once

#include <optional>
#include <string_view>

namespace skerry::web {

// The host name of a Host header value or of "host[:port]": without the
// port, an IPv6 literal without its brackets. None when the value is not of
// that form.
std::optional<std::string_view> hostName(std::string_view authority);

// Whether a request that names `host` (its Host header) may be served when
// the daemon is reached at `externalHost` (host[:port] of the external URL;
// empty: any host). Allowed are that host name, compared without regard to
// letter case and whatever the port, and loopback: localhost, names under
// .localhost, 127.0.0.0/8 and [::1].
bool hostAllowed(std::string_view host, std::string_view externalHost);

}  // namespace skerry::web
