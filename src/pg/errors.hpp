#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.hpp"
#include "pg/handles.hpp"

namespace skerry::pg {

// An error text from libpq or the server, its end trimmed and its length
// bounded; `fallback` when it is empty.
std::string errorText(std::string_view text, std::string_view fallback);

// "<what> timed out after <timeout>", of kind `timeout`.
Error timeoutError(std::string_view what, std::chrono::nanoseconds timeout);

// A deadline that passed inside a step; the caller names what timed out.
std::unexpected<Error> timedOut();

// Whether a result is the server's or libpq's error.
bool isFailure(const PGresult* r);

// What one statement's results come to: its first error, else its last
// result.
Result<ResultPtr> outcome(ResultPtr firstError, ResultPtr last);

}  // namespace skerry::pg
