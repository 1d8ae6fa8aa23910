#include "pg/errors.hpp"

#include "text/ascii.hpp"
#include "text/duration.hpp"
#include "text/first_chars.hpp"

namespace skerry::pg {

namespace {

// An error text from libpq or the server keeps this many characters: a
// server may send megabytes, which would fill every log line and snapshot.
constexpr std::size_t errorChars = 1000;

}  // namespace

std::string errorText(std::string_view text, std::string_view fallback) {
  text = text::trimBytesEnd(text, text::asciiSpace);
  if (text.empty()) return std::string(fallback);
  const std::string_view kept = text::firstChars(text, errorChars);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "...";
}

Error timeoutError(std::string_view what, std::chrono::nanoseconds timeout) {
  return Error(std::string(what) + " timed out after " + text::durationText(timeout),
               ErrorKind::timeout);
}

std::unexpected<Error> timedOut() {
  return fail("timed out", ErrorKind::timeout);
}

bool isFailure(const PGresult* r) {
  const auto status = PQresultStatus(r);
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE;
}

Result<ResultPtr> outcome(ResultPtr firstError, ResultPtr last) {
  if (firstError) {
    return fail(errorText(PQresultErrorMessage(firstError.get()), "query failed"));
  }
  if (!last) return fail("query gave no result");
  return last;
}

}  // namespace skerry::pg
