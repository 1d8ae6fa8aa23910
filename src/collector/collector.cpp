/*
 * Runs the life of one collector: building it, its worker loop, each collection cycle, the
 * connection and the stop. The worker sleeps on one timer between cycles; a cycle makes sure of a
 * connection, sends the last cycle's statements ahead, runs the sections, computes growth rates
 * and publishes the snapshot on the way out. Worker and stop both run on the collector's strand,
 * which is what guards the members they share. Stopping signals first, waits for the worker to
 * end, and only then closes the connection.
 */
#include "collector/collector.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "collector/format.hpp"
#include "collector/hidden_queries.hpp"
#include "collector/long_queries.hpp"
#include "collector/ticker.hpp"
#include "log/log.hpp"
#include "model/server_data.hpp"
#include "model/snapshot_table.hpp"
#include "shell/config.hpp"
#include "shell/effective.hpp"

namespace skerry::collector {

namespace {

using namespace std::chrono_literals;

// Old points of the time-series store are dropped this often, between cycles.
constexpr std::chrono::steady_clock::duration expiryPeriod = 60s;

// Stores the snapshot and announces it on every way out of a cycle.
class Publication {
 public:
  // Holds references to the runtime and the name, so it must not outlive them. The snapshot is
  // shared with `collect`, which goes on filling it until this object is destroyed.
  Publication(const Runtime& rt, const std::string& name,
              std::shared_ptr<model::serverData> snapshot)
      : rt_(rt), name_(name), snapshot_(std::move(snapshot)) {}
  // Stored first, so that a client reacting to the event finds the snapshot.
  ~Publication() {
    snapshot_->RefreshDuration = std::chrono::system_clock::now() - snapshot_->FetchedAt;
    // Needs the snapshot still in the table, so it must come before `set` replaces it.
    carryHealthState(*snapshot_, rt_.table.get(name_).get());
    rt_.table.set(name_, std::move(snapshot_));
    if (rt_.announce) rt_.announce(name_);
  }
  // A copy would publish the same cycle twice.
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

 private:
  const Runtime& rt_;
  const std::string& name_;
  std::shared_ptr<model::serverData> snapshot_;
};

}  // namespace

// `wake_` and `done_` are built on `strand_`, so it must stay declared before them. `done_` never
// expires in practice: its wait ends by being cancelled.
collector::collector(Runtime& rt, std::string name, pg::ConnConfig connCfg,
                     std::chrono::nanoseconds refresh, std::chrono::nanoseconds queryTimeout,
                     std::chrono::nanoseconds connectTimeout, bool prepared,
                     std::chrono::nanoseconds longQuery, bool hideQueries)
    : rt_(rt),
      name_(std::move(name)),
      connCfg_(std::move(connCfg)),
      refresh_(refresh),
      queryTimeout_(queryTimeout),
      connectTimeout_(connectTimeout),
      prepared_(prepared),
      longQuery_(longQuery),
      hideQueries_(hideQueries),
      strand_(asio::make_strand(rt.loops.next())),
      wake_(strand_),
      done_(strand_, std::chrono::steady_clock::time_point::max()) {}

Result<std::shared_ptr<collector>> collector::makeCollector(
    const shell::configType& cfg, size_t index, Runtime& rt,
    std::shared_ptr<ts::History> inherited) {
  // `at` throws when the index is out of range; a bad connection string comes back as an error
  // instead.
  const shell::configServer& server = cfg.Server.at(index);
  auto connCfg = pg::ConnConfig::parse(server.ConnStr);
  if (!connCfg) {
    return fail("invalid connection string for server " + server.Name + ": " +
                connCfg.error().message);
  }
  const auto settings = shell::effectiveSettings(cfg, server);
  auto c = std::make_shared<collector>(rt, server.Name, std::move(*connCfg), settings.refresh,
                                       settings.queryTimeout, settings.connectTimeout,
                                       settings.prepared, settings.longQuery, settings.hideQueries);
  c->keepHistory(settings.history, std::move(inherited));
  return c;
}

void collector::keepHistory(std::chrono::nanoseconds range,
                            std::shared_ptr<ts::History> inherited) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(range);
  // The range is cut to whole seconds, so anything below one second keeps no history.
  if (secs <= std::chrono::seconds{0}) return;
  // An inherited history is kept only when its range is equal: one of an hour is dropped for an
  // empty one when two hours are configured.
  history_ = inherited && inherited->range() == secs
                 ? std::move(inherited)
                 : std::make_shared<ts::History>(secs, ts::historySeriesCount);
  if (rt_.histories == nullptr) return;
  // The history's buckets are whole seconds, so a shorter refresh reads as one.
  const auto refresh =
      std::max(std::chrono::ceil<std::chrono::seconds>(refresh_), std::chrono::seconds{1});
  // A refresh of 500 ms is registered as 1 s, and one of 2.5 s as 3 s.
  historyRegistration_ = ts::HistoryTable::Registration(*rt_.histories, name_, {history_, refresh});
}

Result<std::shared_ptr<collector>> collector::startCollector(
    const shell::configType& cfg, size_t index, Runtime& rt,
    std::shared_ptr<ts::History> inherited) {
  auto c = makeCollector(cfg, index, rt, std::move(inherited));
  if (c) {
    auto self = *c;
    // Set before the worker is spawned, so that a stop arriving before its first step still waits
    // for it.
    self->finished_ = false;
    // The captured pointer keeps the collector alive for as long as the worker runs.
    asio::co_spawn(
        self->strand_, [self]() { return self->worker(); }, asio::detached);
  }
  return c;
}

asio::awaitable<void> collector::worker() {
  // Whatever happens, `stop` must learn that the worker has ended.
  struct Finish {
    collector& self;
    ~Finish() {
      // Set before the cancel: a stop that comes later sees the flag and does not wait on a timer
      // that nobody would cancel again.
      self.finished_ = true;
      self.done_.cancel();
    }
  } finish{*this};

  co_await collect();

  // Both tickers first fire one period after the first cycle ended.
  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<clock::duration>(refresh_);
  const auto start = clock::now();
  auto next = start + period;
  auto nextExpiry = start + expiryPeriod;
  while (!stopSignal_.stopped()) {
    // One timer serves both deadlines, whichever is nearer.
    wake_.expires_at(std::min(next, nextExpiry));
    // With as_tuple a cancelled wait returns an error code and does not throw; the check of the
    // stop signal below tells a stop from a firing.
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopSignal_.stopped()) break;
    auto now = clock::now();
    if (now >= nextExpiry) {
      tsStore_.Expire(std::chrono::system_clock::now());
      if (history_) history_->Expire(std::chrono::system_clock::now());
      nextExpiry = nextFiring(nextExpiry, now, expiryPeriod);
    }
    // The wake-up was for the expiry alone, so the loop sleeps again until the cycle is due.
    if (now < next) continue;
    // How long after its firing a cycle starts shows an overloaded daemon.
    log::debug("starting collection cycle", {"server", name_},
               {"late", std::chrono::duration_cast<std::chrono::nanoseconds>(now - next)});
    // Set before the cycle runs. When a cycle lasts beyond this instant, the next wait ends at
    // once.
    next = nextFiring(next, now, period);
    co_await collect();
  }
}

asio::awaitable<void> collector::collect() {
  const auto t = std::chrono::system_clock::now();
  auto snapshot = std::make_shared<model::serverData>();
  snapshot->Name = name_;
  snapshot->FetchedAt = t;
  snapshot->NextAt = t + std::chrono::duration_cast<std::chrono::system_clock::duration>(refresh_);
  // Stands outside the try block, so the snapshot is published after an early return and after a
  // caught exception alike.
  Publication publication(rt_, name_, snapshot);

  try {
    co_await ensureConnection(*snapshot);
    // The snapshot then carries the connection error and is published with it.
    if (!conn_) co_return;
    auto previous = rt_.table.get(name_);
    // A snapshot with an error holds no readings to compare with, so this cycle counts as a first
    // one.
    if (previous && !previous->Error.empty()) previous = nullptr;
    co_await sendAhead();
    co_await fillDataAndDeltas(*snapshot, previous.get());

    model::addlData addl;
    Readings readings;
    // A failure here marks its section and the cycle goes on; the readings tell the later steps
    // which counters are real.
    if (auto st = co_await fillBGWCPData(*snapshot, addl, readings); !st) {
      snapshot->FailedSections.add(model::Section::bgwriter);
      if (!stopSignal_.stopped()) {
        log::warn("failed to get bgwriter/checkpointer stats", {"server", name_},
                  {"error", st.error()});
      }
    }
    // Kept only when both halves were read, so that a half-filled set is not taken for this
    // cycle's counters.
    if (readings.bgwriter && readings.checkpointer) snapshot->Counters = addl;
    // The order matters: the rates are computed from points that include this cycle's, and the
    // history then takes the snapshot with those rates in it.
    storeTs(t, *snapshot, addl, readings);
    fillFromTs(t, *snapshot);
    storeHistory(t, *snapshot);
    co_await settle();
  } catch (const std::exception& e) {
    // Nothing should throw here; if it does, the cycle is lost, not the worker.
    log::error("collection cycle failed", {"server", name_}, {"error", e.what()});
  }
}

// On return either `conn_` is usable or it is null and the snapshot holds the error. An existing
// connection is pinged first, and one that fails the ping is closed and replaced within the same
// cycle.
asio::awaitable<void> collector::ensureConnection(model::serverData& snapshot) {
  if (conn_ && conn_->isClosed()) {
    log::warn("connection is closed, will reconnect", {"server", name_});
    conn_.reset();
  }
  if (conn_) {
    auto ping = co_await conn_->ping(connectTimeout_);
    if (!ping) {
      if (!stopSignal_.stopped()) {
        log::warn("connection ping failed, will try to reconnect", {"server", name_},
                  {"error", ping.error()});
      }
      if (auto closed = conn_->close(); !closed) {
        log::warn("close error", {"server", name_}, {"error", closed.error()});
      }
      conn_.reset();
    }
  }
  if (conn_) co_return;

  auto connected = co_await connect();
  if (!connected) {
    // A connect abandoned by the stop is no failure of the server's.
    if (!connected.error().is(ErrorKind::canceled)) {
      log::error("failed to connect to server", {"server", name_}, {"error", connected.error()});
    }
    snapshot.Error = connected.error().message;
    co_return;
  }
  log::info("connected to server", {"server", name_}, {"refresh", refresh_});
}

asio::awaitable<Status> collector::connect() {
  auto connected =
      co_await pg::Connection::connect(connCfg_, connectTimeout_, rt_.blocking, &stopSignal_);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  conn_ = std::move(*connected);
  // The cached settings were read on the former connection and may not hold for the new one.
  settings_.reset();
  co_return Status{};
}

// Refuses to run without a connection or after a stop, returning a failed result that the section
// handles like any other error.
asio::awaitable<pg::QueryResult> collector::query(std::string_view statement) {
  const std::string_view sql = statementFor(statement, hideQueries_);
  if (!conn_) co_return pg::QueryResult(fail("not connected", ErrorKind::closed));
  if (stopSignal_.stopped()) co_return pg::QueryResult(fail("stopping", ErrorKind::canceled));
  // Recorded before it runs, so a statement that fails is also sent ahead in the next cycle.
  // Refused ones are not recorded.
  cycleStatements_.push_back(sql);
  if (!prepared_) co_return pg::QueryResult(co_await conn_->exec(sql, queryTimeout_));
  co_return pg::QueryResult(co_await conn_->execPrepared(sql, queryTimeout_));
}

asio::awaitable<pg::QueryResult> collector::queryOnce(std::string_view sql) {
  if (!conn_) co_return pg::QueryResult(fail("not connected", ErrorKind::closed));
  if (stopSignal_.stopped()) co_return pg::QueryResult(fail("stopping", ErrorKind::canceled));
  if (!prepared_) co_return pg::QueryResult(co_await conn_->exec(sql, queryTimeout_));
  co_return pg::QueryResult(co_await conn_->execPrepared(sql, queryTimeout_));
}

asio::awaitable<void> collector::sendAhead() {
  // After the swap in `settle` this holds an older cycle's list, which must go before `query` adds
  // to it.
  cycleStatements_.clear();
  if (lastStatements_.empty()) co_return;
  // The statements of a cycle only read, so those of the last cycle can
  // all go at once; one that this cycle does not ask for is read and
  // dropped, and one it asks for that was not sent goes on its own.
  Status sent;
  if (prepared_) {
    sent = co_await conn_->sendAhead(lastStatements_, queryTimeout_);
  } else {
    sent = co_await conn_->sendBatch(lastStatements_, queryTimeout_);
  }
  // Not fatal: the sections still ask for each statement through `query`, and errors surface
  // there.
  if (!sent) {
    log::debug("cannot send the statements ahead", {"server", name_}, {"error", sent.error()});
  }
}

asio::awaitable<void> collector::settle() {
  if (conn_) co_await conn_->settle(queryTimeout_);
  // What this cycle ran becomes what the next one sends: if it ran A and B, the next starts by
  // sending A and B. A cycle that ends before this point leaves the earlier list in place.
  std::swap(lastStatements_, cycleStatements_);
}

asio::awaitable<void> collector::stop() {
  // Hops to the collector's strand, so the caller may be on another executor.
  co_await asio::co_spawn(strand_, stopOnStrand(), asio::use_awaitable);
}

void collector::requestStop() {
  // The posted handler owns a reference, so the collector outlives the request. The connection
  // stays open until `stop` closes it.
  asio::post(strand_, [self = shared_from_this()] {
    self->stopSignal_.stop();
    self->wake_.cancel();
  });
}

asio::awaitable<void> collector::stopOnStrand() {
  stopSignal_.stop();
  wake_.cancel();
  // The flag is also true when no worker was ever started, and waiting would then never end. The
  // cancelled wait is the normal way out.
  if (!finished_) co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
  // The worker has ended by now, so no cycle can still be using the connection.
  if (conn_) {
    if (auto closed = conn_->close(); !closed) {
      log::warn("failed to close connection", {"server", name_}, {"error", closed.error()});
    }
    conn_.reset();
  }
  // The history leaves the table now, not when the last reference to the collector goes: a
  // successor after a reload registers the same history under the same name.
  historyRegistration_ = {};
  log::info("stopped collector", {"server", name_});
}

}  // namespace skerry::collector
