#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace skerry::text {

// The parts of a URL that the program uses; user information, query and
// fragment are checked for syntax but not kept.
struct Url {
  std::string scheme;  // lower-cased
  std::string host;    // with the port, as written; IPv6 literals keep their brackets
  std::string path;    // percent-decoded; empty for an opaque URL such as mailto:x
};

// Parses a URL reference (RFC 3986): an optional scheme, an optional
// authority after "//", a path; the query and fragment are skipped.
Result<Url> parseUrl(std::string_view text);

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port" at the last colon; a host that contains colons must be
// in brackets. Either part may be empty and the port need not be a number.
Result<HostPort> splitHostPort(std::string_view address);

}  // namespace skerry::text
