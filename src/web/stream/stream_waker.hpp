#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "web/stream/stream_state.hpp"

namespace skerry::web {

// The way to wake a stream whose executor is `ex`: through the waker of its
// loop when it is that loop or a strand on it, as every connection's is, or
// else a post of its own.
std::function<void()> streamNotifier(const boost::asio::any_io_executor& ex,
                                     const std::shared_ptr<StreamState>& state);

}  // namespace skerry::web
