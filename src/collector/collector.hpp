#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "collector/databases.hpp"
#include "error.hpp"
#include "io/loops.hpp"
#include "pg/conn_config.hpp"
#include "pg/connection.hpp"
#include "pg/query_result.hpp"
#include "ts/history.hpp"
#include "ts/history_table.hpp"
#include "ts/store.hpp"

namespace skerry::shell {
struct configType;
}
namespace skerry::model {
class SnapshotTable;
struct serverData;
struct addlData;
struct settingValue;
struct databasesInfo;
}  // namespace skerry::model

namespace skerry::collector {

namespace asio = boost::asio;

// What every collector shares with the rest of the process.
struct Runtime {
  io::Loops& loops;             // each collector stays on the loop it is given
  pg::BlockingPools& blocking;  // libpq calls that can only block
  model::SnapshotTable& table;
  // Told the server's name once its new snapshot is stored.
  std::function<void(const std::string&)> announce = {};
  // Where the web side finds each collector's history; none when null.
  ts::HistoryTable* histories = nullptr;
};

// Which of the background-writer and checkpointer counters were read in
// this cycle.
struct Readings {
  bool bgwriter = false;
  bool checkpointer = false;
};

// Watches one configured server: one connection, one worker coroutine on a
// strand of its own, on one of the loops, that runs a cycle at every
// refresh.
class collector : public std::enable_shared_from_this<collector> {
 public:
  // Builds the collector for the server at `index` and starts its worker;
  // the first cycle connects.
  // `inherited` is the history of the collector this one replaces (a reload that changed the
  // server's settings): kept when its range is still the configured one.
  static Result<std::shared_ptr<collector>> startCollector(
      const shell::configType& cfg, size_t index, Runtime& rt,
      std::shared_ptr<ts::History> inherited = nullptr);
  // The same without starting the worker; the sections can then be run one
  // by one on the strand after `connect`.
  static Result<std::shared_ptr<collector>> makeCollector(
      const shell::configType& cfg, size_t index, Runtime& rt,
      std::shared_ptr<ts::History> inherited = nullptr);

  // The server's kept history; null when it keeps none.
  const std::shared_ptr<ts::History>& history() const { return history_; }

  // Ends the worker, closes the connection. A cycle in progress ends at
  // once: its pending connect, ping or query is abandoned.
  asio::awaitable<void> stop();
  // The same without waiting: asking every collector first lets them all
  // end together.
  void requestStop();

  const std::string& name() const { return name_; }
  const asio::strand<asio::io_context::executor_type>& strand() const { return strand_; }

  // One collection cycle: the snapshot is stored and announced whatever
  // happens in it.
  asio::awaitable<void> collect();

  // Opens the connection, bounded by the connect time-out.
  asio::awaitable<Status> connect();

  // Runs the sections in order and computes the changes against the
  // previous snapshot (none on the first cycle or after a failed one).
  // It lives in cycle.cpp; each section lives in the file named beside it.
  asio::awaitable<void> fillDataAndDeltas(model::serverData& d, const model::serverData* prev);

  // The sections of a cycle: each fills its fields of the snapshot and
  // returns the error that ended it, if any.
  asio::awaitable<Status> fillSystemInfo(model::serverData& d);        // status.cpp
  asio::awaitable<Status> fillBackendInfo(model::serverData& d);       // backends.cpp
  asio::awaitable<Status> fillTxnCount(model::serverData& d);          // status.cpp
  asio::awaitable<Status> fillVacuumCount(model::serverData& d);       // status.cpp
  asio::awaitable<Status> fillWALCounts(model::serverData& d);         // wal.cpp
  asio::awaitable<Status> fillWALArchiving(model::serverData& d);      // wal.cpp
  asio::awaitable<Status> fillReplicationInfo(model::serverData& d);   // replication.cpp
  asio::awaitable<Status> fillStandbyInfo(model::serverData& d);       // replication.cpp
  asio::awaitable<Status> fillPrimaryInfo(model::serverData& d);       // replication.cpp
  asio::awaitable<Status> fillIdlingInTxBEInfo(model::serverData& d);  // backends.cpp
  asio::awaitable<Status> fillBlockedBEInfo(model::serverData& d);     // backends.cpp
  asio::awaitable<Status> fillProgress(model::serverData& d);          // progress.cpp
  asio::awaitable<Status> fillSettings(model::serverData& d);          // settings.cpp
  asio::awaitable<Status> fillDatabases(model::serverData& d);         // databases.cpp

  // How often the database sizes are read (a minute unless set).
  void setDatabaseSizeInterval(std::chrono::nanoseconds every);
  asio::awaitable<Status> fillLongQueries(model::serverData& d);  // long_queries.cpp

  // The growth rates, in growth.cpp: read the counters, store them at the
  // cycle's instant, and turn the growth over the last five minutes into
  // per-minute rates.
  asio::awaitable<Status> fillBGWCPData(const model::serverData& d, model::addlData& addl,
                                        Readings& readings);
  void storeTs(std::chrono::system_clock::time_point t, const model::serverData& d,
               const model::addlData& addl, const Readings& readings);
  void fillFromTs(std::chrono::system_clock::time_point t, model::serverData& d);
  // Appends the cycle's values to the history, if the server keeps one
  // (history.cpp).
  void storeHistory(std::chrono::system_clock::time_point t, const model::serverData& d);

  // Runs one statement under the query time-out. Reading the result never
  // waits, so a section reads it at once: `scan` for the first row (what
  // queryRow gives), `forEachRow`, `collectRows`.
  // `sql` is one of the sections' constants: it is kept by reference from
  // one cycle to the next.
  asio::awaitable<pg::QueryResult> query(std::string_view sql);
  // The same for a statement that most cycles skip: it is not sent ahead
  // with the next cycle's statements.
  asio::awaitable<pg::QueryResult> queryOnce(std::string_view sql);

  collector(Runtime& rt, std::string name, pg::ConnConfig connCfg, std::chrono::nanoseconds refresh,
            std::chrono::nanoseconds queryTimeout, std::chrono::nanoseconds connectTimeout,
            bool prepared = false, std::chrono::nanoseconds longQuery = std::chrono::minutes(1),
            bool hideQueries = false);

 private:
  asio::awaitable<void> worker();
  asio::awaitable<void> ensureConnection(model::serverData& snapshot);
  asio::awaitable<void> stopOnStrand();
  asio::awaitable<void> sendAhead();
  asio::awaitable<void> settle();
  asio::awaitable<Status> readDatabaseStats(model::serverData& d);  // databases.cpp
  asio::awaitable<Status> fillDatabaseSizes(model::serverData& d, model::databasesInfo& info);
  void keepHistory(std::chrono::nanoseconds range, std::shared_ptr<ts::History> inherited);

  Runtime& rt_;
  std::string name_;
  pg::ConnConfig connCfg_;
  std::chrono::nanoseconds refresh_;
  std::chrono::nanoseconds queryTimeout_;
  std::chrono::nanoseconds connectTimeout_;
  bool prepared_;
  std::chrono::nanoseconds longQuery_;  // a query running this long is listed
  bool hideQueries_;                    // statements run in their statementFor form
  // The statements of this cycle in the order they ran, and those of the
  // last cycle, sent at once at the start of the next one: a batch in
  // simple mode, a pipeline in prepared mode.
  // The texts are the sections' constants, which live as long as the process.
  std::vector<std::string_view> cycleStatements_;
  std::vector<std::string_view> lastStatements_;

  asio::strand<asio::io_context::executor_type> strand_;
  // The worker sleeps on `wake_` between cycles; `stop` cancels it, and
  // `stopSignal_` the wait on the server the cycle is in.
  asio::steady_timer wake_;
  pg::StopSignal stopSignal_;
  // Cancelled when the worker has ended, which is what `stop` waits for.
  asio::steady_timer done_;
  bool finished_ = true;  // no worker runs until startCollector starts one

  std::unique_ptr<pg::Connection> conn_;
  ts::Store tsStore_;
  std::optional<std::uint32_t> lastStoredSecond_;  // of the last points stored in tsStore_
  // The settings read on this connection, and the server's reload time then.
  std::shared_ptr<const std::vector<model::settingValue>> settings_;
  double settingsLoadedAt_ = 0;
  // Those of this cycle's backend section, when it succeeded.
  std::optional<std::vector<DatabaseBackend>> databaseBackends_;
  // Whether that pass saw a backend that the idling-in-transaction list or
  // the long-query list would list; each is taken by its section, which
  // reads its statement only when it is unset or true.
  std::optional<bool> idleInTxSeen_;
  std::optional<bool> longQuerySeen_;
  SizeSchedule sizeSchedule_;
  DatabaseSizes lastSizes_;
  // The last hours of the server, kept for the collector's life; null when
  // the server keeps none.
  std::shared_ptr<ts::History> history_;
  ts::HistoryTable::Registration historyRegistration_;
};

}  // namespace skerry::collector
