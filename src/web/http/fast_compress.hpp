#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "web/http/http_token.hpp"

namespace skerry::web {

// `data` compressed as one whole gzip or raw DEFLATE stream by libdeflate
// at its fastest level, several times faster than zlib's default level for
// about the same size: for large replies made anew on every request.
Result<std::string> compressFast(text::Encoding encoding, std::string_view data);

}  // namespace skerry::web
