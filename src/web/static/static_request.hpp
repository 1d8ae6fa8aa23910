#pragma once

#include <string_view>

namespace skerry::web {

// The parts of a request that serving a static file reads. Views into the
// request; an empty header counts as absent.
struct StaticRequest {
  std::string_view method{};
  std::string_view ifMatch{};
  std::string_view ifNoneMatch{};
  std::string_view ifModifiedSince{};
  std::string_view ifUnmodifiedSince{};
  std::string_view ifRange{};
  std::string_view range{};
  std::string_view acceptEncoding{};
  bool upgrade = false;  // the request has an Upgrade header
};

}  // namespace skerry::web
