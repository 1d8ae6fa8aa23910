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
#include "web/http/cors.hpp"
#include "web/http/router.hpp"
#include "web/server/connection_cap.hpp"
#include "web/server/memory_trim.hpp"
#include "web/server/server.hpp"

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
  size_t starting = 0;  // let in by the acceptor, their sessions not yet registered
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
    return sessions.empty() && starting == 0 && refusing == 0 && !accepting;
  }
  // Gives up the place a connection from `address` held; under mu.
  void leave(const boost::asio::ip::address& address) {
    if (auto it = perAddress.find(address); it != perAddress.end()) {
      if (--it->second == 0) perAddress.erase(it);
    }
  }
};

// A place under the cap, taken by the acceptor for a connection whose session
// starts later on its own loop, so that a burst cannot pass the cap meanwhile.
// One dropped before its session registers gives the place back.
class Admitted {
 public:
  Admitted() = default;
  // Under st->mu: counts the connection from `address`.
  Admitted(std::shared_ptr<webServer::State> st, const boost::asio::ip::address& address)
      : st_(std::move(st)), address_(address) {
    ++st_->starting;
    ++st_->perAddress[address_];
  }
  Admitted(Admitted&& other) noexcept = default;
  Admitted& operator=(Admitted&&) = delete;
  ~Admitted() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    --st_->starting;
    st_->leave(address_);
  }

  const std::shared_ptr<webServer::State>& state() const { return st_; }
  const boost::asio::ip::address& address() const { return address_; }
  // Under the state's mu: the registered session holds the address's place
  // from now on and gives it up when it ends.
  void registered() {
    --st_->starting;
    st_.reset();
  }

 private:
  std::shared_ptr<webServer::State> st_;
  boost::asio::ip::address address_;
};

}  // namespace skerry::web
