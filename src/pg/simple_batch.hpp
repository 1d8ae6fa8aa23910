#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "pg/batch_message.hpp"
#include "pg/handles.hpp"
#include "pg/link.hpp"

namespace skerry::pg {

// Simple mode: statements sent at once as one message of the simple
// protocol, their results kept in order for the statements that ask for
// them. The server runs the statements of a message in one implicit
// transaction and stops at the first that fails: the statements after it
// are sent again as a message of their own, so that the failure costs only
// itself.
class SimpleBatch {
 public:
  explicit SimpleBatch(Link& link) : link_(link) {}

  // Sends the statements as one message, once the results of the last
  // batch are read and dropped.
  asio::awaitable<Status> send(std::span<const std::string_view> statements, Deadline deadline);
  // The result of `sql` from the batch; none when the statement is not
  // there, or should run again on its own. Those before it are dropped. On
  // an error the batch is given up; a time-out is the caller's to cancel.
  asio::awaitable<std::optional<Result<ResultPtr>>> take(std::string_view sql, Deadline deadline);
  // Reads the results still to come of the message sent.
  asio::awaitable<Status> finish(Deadline deadline);
  // Forgets the statements of the batch and any results still to come.
  void clear();
  // Forgets the statements of the batch; results still to come stay to be read.
  void dropEntries() { batch_.clear(); }

  bool running() const { return running_; }
  bool empty() const { return batch_.empty(); }
  size_t size() const { return batch_.size(); }

 private:
  struct Batched {
    std::string_view text;
    ResultPtr result;
    bool done = false;  // its result has been read
  };
  using Entry = std::deque<Batched>::iterator;

  void keepOnlyLastMessage();
  asio::awaitable<Status> start(std::span<const std::string_view> statements, Deadline deadline);
  const BatchMessage& messageFor(std::span<const std::string_view> statements);
  asio::awaitable<Status> readNext(Deadline deadline);
  asio::awaitable<Status> endMessage(Entry last, Deadline deadline);
  asio::awaitable<Status> resendAfter(Entry failed, Deadline deadline);
  Result<ResultPtr> takeDone(Entry at, bool& runAlone);
  Status outOfStep();

  Link& link_;
  // The statements of the batch in order, those whose results were read
  // first. Their texts are views into the batch's message, which
  // connections sending the same statements share (see sharedBatch); a
  // message stays here while an entry of batch_ may point into it.
  std::deque<Batched> batch_;
  std::vector<std::shared_ptr<const BatchMessage>> messages_;  // the last is being sent
  bool running_ = false;  // results of the message are still to come
};

}  // namespace skerry::pg
