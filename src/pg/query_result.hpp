#pragma once

#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "pg/connection.hpp"
#include "pg/row.hpp"

namespace skerry::pg {

// The outcome of one statement, read at once by the caller. The simple
// query protocol delivers a result whole, so reading never waits; a failed
// query, a missing row and a value that does not fit its destination all
// surface as the one error of the read.
class QueryResult {
 public:
  QueryResult() : result_(fail("no query was run")) {}
  explicit QueryResult(Result<ResultPtr> result) : result_(std::move(result)) {}

  const Result<ResultPtr>& result() const { return result_; }

  // The first row into the destinations.
  template <class... T>
  Status scan(T&... dest) const {
    if (!result_) return std::unexpected(result_.error());
    if (PQntuples(result_->get()) == 0) return fail("no rows in result set", ErrorKind::noRows);
    return Row(result_->get(), 0).scan(dest...);
  }

  // `fn(const Row&) -> Status` for every row in order; the first error ends
  // the walk and is returned.
  template <class Fn>
  Status forEachRow(Fn&& fn) const {
    if (!result_) return std::unexpected(result_.error());
    const int rows = PQntuples(result_->get());
    for (int i = 0; i < rows; ++i) {
      if (auto st = fn(Row(result_->get(), i)); !st) return st;
    }
    return {};
  }

  // `fn(const Row&) -> Result<T>` for every row; the list is present and
  // empty when there are no rows, and absent on any error.
  template <class T, class Fn>
  Result<std::vector<T>> collectRows(Fn&& fn) const {
    if (!result_) return std::unexpected(result_.error());
    const int rows = PQntuples(result_->get());
    std::vector<T> out;
    out.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      auto record = fn(Row(result_->get(), i));
      if (!record) return std::unexpected(std::move(record.error()));
      out.push_back(std::move(*record));
    }
    return out;
  }

 private:
  Result<ResultPtr> result_;
};

}  // namespace skerry::pg
