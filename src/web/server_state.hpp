#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "io/loops.hpp"
#include "web/connection_cap.hpp"
#include "web/cors.hpp"
#include "web/memory_trim.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace skerry::web {

class Session;

// What the acceptor, every connection and Stop share: the settings, and
// the open connections, which Stop reaches to end them.
struct webServer::State {
  State(std::shared_ptr<io::Loops> own, io::Loops& l, Cors c, std::shared_ptr<const Router> r,
        ServerOptions o)
      : ownLoops(std::move(own)),
        loops(l),
        cors(std::move(c)),
        router(std::move(r)),
        options(o),
        acceptor(boost::asio::make_strand(l.first())),
        refusals(o.maxConnections) {}

  const std::shared_ptr<io::Loops> ownLoops;  // a single loop of the caller's
  io::Loops& loops;
  const Cors cors;
  const std::shared_ptr<const Router> router;
  const ServerOptions options;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::endpoint endpoint;

  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  bool stopping = false;
  TrimAfterPeak trim;  // under mu
  std::atomic<bool> accepting{false};
  RefusalLog refusals;  // on the acceptor's strand only

  bool full() {
    if (options.maxConnections == 0) return false;
    std::lock_guard lock(mu);
    return sessions.size() >= options.maxConnections;
  }
  std::vector<std::shared_ptr<Session>> liveSessions() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(mu);
    for (const auto& [raw, weak] : sessions) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }
  bool finished() {
    std::lock_guard lock(mu);
    return sessions.empty() && !accepting;
  }
};

}  // namespace skerry::web
