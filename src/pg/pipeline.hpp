#pragma once

#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "pg/handles.hpp"
#include "pg/link.hpp"
#include "pg/text_hash.hpp"

namespace skerry::pg {

// Prepared mode. Each statement text is prepared once on the connection
// (again when the server says it is gone) and executed with the extended
// protocol; results are text, as the simple protocol gives them. Statements
// sent ahead go in one pipeline with a synchronisation point after each, so
// that a failing statement costs only itself.
class Pipeline {
 public:
  explicit Pipeline(Link& link) : link_(link) {}

  // Queues the statements and sends them; what was sent ahead before must
  // have been drained.
  asio::awaitable<Status> send(std::span<const std::string_view> statements, Deadline deadline);
  // The result of one statement: read from what was sent ahead when the
  // text is there (what lies before it is read and dropped), otherwise
  // sent now. A statement that runs out of time is cancelled, and what was
  // sent ahead is drained, within `cancelGrace`. `statementMissing` tells
  // that the server no longer had the statement.
  asio::awaitable<Result<ResultPtr>> exec(std::string_view sql, Deadline deadline,
                                          bool& statementMissing);
  // Reads and drops every result still to come and leaves pipeline mode;
  // false, with the connection broken, when that fails.
  asio::awaitable<bool> drain(Deadline deadline);
  // Cancels the statement running and reads what is left, all by
  // `deadline`: in pipeline mode, what was sent ahead as well.
  asio::awaitable<void> cancelRunning(Deadline deadline);

  // Whether statements were sent ahead, or the connection is still in
  // pipeline mode.
  bool active() const;
  bool empty() const { return ahead_.empty(); }
  size_t size() const { return ahead_.size(); }

 private:
  struct Statement {
    std::string name;
    bool prepared = false;  // false again when the server has lost it
  };
  using Statements = std::unordered_map<std::string, Statement, TextHash, std::equal_to<>>;
  struct Ahead {
    std::string_view text;     // a key of prepared_, which keeps every key it gets
    bool withPrepare = false;  // the segment begins with the statement's Prepare
  };
  struct Segment;

  Status enterPipeline();
  Statements::iterator statementFor(std::string_view text);
  Status queue(std::string_view text);
  void forget(std::string_view text);
  asio::awaitable<Status> reach(std::string_view sql, Deadline deadline);
  asio::awaitable<Status> sendNow(std::string_view sql, Deadline deadline);
  asio::awaitable<Status> skip(std::ptrdiff_t count, Deadline deadline);
  asio::awaitable<Result<ResultPtr>> readSegment(Deadline deadline, bool& statementMissing);
  asio::awaitable<Status> readResults(const Ahead& entry, Segment& segment, Deadline deadline);
  asio::awaitable<bool> drainSyncs(Deadline deadline);

  Link& link_;
  // The statement names by text, and the statements sent ahead whose
  // results are still to be read, in order.
  Statements prepared_;
  std::deque<Ahead> ahead_;
  unsigned syncsAhead_ = 0;  // sync points sent and not yet read
  unsigned statementsNamed_ = 0;
};

}  // namespace skerry::pg
