#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "error.hpp"

namespace skerry::pg {

using Timestamp = std::chrono::system_clock::time_point;

// Conversions from the text form of the simple query protocol. Each fails
// with a short reason when the text does not fit the destination.
Status readValue(std::string_view text, std::string& out);
Status readValue(std::string_view text, int64_t& out);
Status readValue(std::string_view text, int32_t& out);
// Only finite numbers: NaN and the infinities fail.
Status readValue(std::string_view text, double& out);
Status readValue(std::string_view text, bool& out);
// A timestamp in ISO date style, with or without a zone offset; the result
// is the instant in UTC. Instants that a Timestamp cannot hold (before
// 1677-09-21 or after 2262-04-11) fail.
Status readValue(std::string_view text, Timestamp& out);

template <class T>
inline constexpr std::string_view typeName = "value";
template <>
inline constexpr std::string_view typeName<std::string> = "text";
template <>
inline constexpr std::string_view typeName<int64_t> = "int64";
template <>
inline constexpr std::string_view typeName<int32_t> = "int32";
template <>
inline constexpr std::string_view typeName<double> = "float64";
template <>
inline constexpr std::string_view typeName<bool> = "bool";
template <>
inline constexpr std::string_view typeName<Timestamp> = "timestamp";

// One row of a result, read column by column into typed destinations. A
// destination of type std::optional<T> takes NULL; any other refuses it.
class Row {
 public:
  Row(const PGresult* result, int row) : result_(result), row_(row) {}

  int columns() const { return PQnfields(result_); }
  bool isNull(int column) const { return PQgetisnull(result_, row_, column) != 0; }
  std::string_view text(int column) const {
    return {PQgetvalue(result_, row_, column),
            static_cast<size_t>(PQgetlength(result_, row_, column))};
  }

  template <class... T>
  Status scan(T&... dest) const {
    if (columns() != static_cast<int>(sizeof...(T))) {
      return fail(fmt::format("number of columns and destinations differ: {} and {}", columns(),
                              sizeof...(T)));
    }
    int column = 0;
    Status status;
    ((status = status ? readColumn(column++, dest) : status), ...);
    return status;
  }

 private:
  template <class T>
  Status readColumn(int column, T& dest) const {
    if (isNull(column))
      return columnError(column, fmt::format("cannot read NULL into {}", typeName<T>));
    auto st = readValue(text(column), dest);
    if (!st) return columnError(column, st.error().message);
    return st;
  }

  template <class T>
  Status readColumn(int column, std::optional<T>& dest) const {
    if (isNull(column)) {
      dest.reset();
      return {};
    }
    T value{};
    auto st = readColumn(column, value);
    if (st) dest = std::move(value);
    return st;
  }

  Status columnError(int column, std::string_view reason) const {
    return fail(fmt::format("cannot read column {} ({}): {}", column + 1, PQfname(result_, column),
                            reason));
  }

  const PGresult* result_;
  int row_;
};

}  // namespace skerry::pg
