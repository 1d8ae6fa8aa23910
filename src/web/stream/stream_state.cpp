#include "web/stream/stream_state.hpp"

#include <cstdio>
#include <string>

namespace skerry::web {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Events that wait are written together, each still a whole chunk: a
// reader that falls behind for a moment catches up in one write. The lines
// themselves are the bus's, shared by every stream.
constexpr size_t maxBatch = 64;

}  // namespace

void StreamState::doneBatch() {
  events.clear();
  buffers.clear();
  sent = 0;
}

bool StreamState::takeBatch() {
  doneBatch();
  if (sub->popSome(events, maxBatch) == 0) return false;
  if (chunked && sizes.size() < events.size()) sizes.resize(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string& line = events[i]->line;
    if (chunked) {
      const int n = std::snprintf(sizes[i].data(), sizes[i].size(), "%zx\r\n", line.size());
      buffers.emplace_back(sizes[i].data(), static_cast<size_t>(n));
      buffers.emplace_back(line.data(), line.size());
      buffers.emplace_back("\r\n", 2);
    } else {
      buffers.emplace_back(line.data(), line.size());
    }
  }
  return true;
}

bool StreamState::writeNow() {
  while (takeBatch()) {
    beast::error_code ec;
    sent = stream->socket().write_some(buffers, ec);
    if (ec || sent < asio::buffer_size(buffers)) return false;
  }
  return true;
}

void StreamState::wakeUp() {
  if (stream == nullptr || sub == nullptr) return;
  if (direct && parked && !ended && !readable && !sub->overflowed() && writeNow()) return;
  wake.cancel();
  if (sub->overflowed()) stream->cancel();
}

}  // namespace skerry::web
