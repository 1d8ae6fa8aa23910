#pragma once

#include <string>
#include <string_view>

// Shared by the build-time generator of the static index and by the served
// set made at start-up, so that both derive stored forms alike.
namespace skerry::web {

// The bytes compressed at the best level, in gzip format or as a raw DEFLATE
// stream; empty if that fails, which leaves compression to the response.
std::string gzipBest(std::string_view bytes);
std::string deflateBest(std::string_view bytes);

}  // namespace skerry::web
