#pragma once

#include <atomic>
#include <cstdint>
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
        perAddressCap(addressCap(o.maxConnections, o.addressShare)),
        refusals("too many http connections, closing new ones", o.maxConnections),
        addressRefusals("too many http connections from one address, closing new ones",
                        perAddressCap) {}

  const std::shared_ptr<io::Loops> ownLoops;  // a single loop of the caller's
  io::Loops& loops;
  const Cors cors;
  const std::shared_ptr<const Router> router;
  const ServerOptions options;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::endpoint endpoint;
  const size_t perAddressCap;

  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::unordered_map<boost::asio::ip::address, size_t> perAddress;
  size_t evicting = 0;  // sessions claimed for eviction and not yet ended
  size_t refusing = 0;  // refusals still being written
  bool stopping = false;
  TrimAfterPeak trim;  // under mu
  std::atomic<bool> accepting{false};

  // On the acceptor's strand only.
  RefusalLog refusals;
  RefusalLog addressRefusals;
  // The oldest idle sessions found by the last look, the oldest last, so
  // that a run of newcomers at the cap does not look through every session
  // each time.
  std::vector<std::pair<int64_t, std::weak_ptr<Session>>> idleCandidates;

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
    return sessions.empty() && refusing == 0 && !accepting;
  }
};

}  // namespace skerry::web
