#include "text/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "text/quote.hpp"

namespace skerry::text {

namespace {

// Writes the `prec` fractional digits of v (trailing zeros and a bare point
// dropped) and returns v with them removed.
uint64_t appendFraction(char* buf, int& w, uint64_t v, int prec) {
  // Stays false through the trailing zeros. For 1500 and prec 3 the digits come as 0, 0, 5: only
  // the 5 is written, then the point, and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void appendInteger(char* buf, int& w, uint64_t v) {
  // The loop below writes nothing for zero, but the inner parts of "12h0m0s" need their digit.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

void appendDurationText(std::string& out, std::chrono::nanoseconds d) {
  // Built from the right end, as the largest unit is known last.
  std::array<char, 32> buf{};
  // Index of the leftmost byte written so far. The longest text, "-2562047h47m16.854775808s",
  // takes 25 of the 32 bytes.
  int w = static_cast<int>(buf.size());
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  // Below one second a single unit is used, chosen so that the whole part is at least 1.
  if (u < 1'000'000'000) {
    int prec = 0;
    if (u == 0) {
      out += "0s";
      return;
    }
    buf[--w] = 's';
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      w -= 2;  // "µ" is two bytes in UTF-8
      buf[static_cast<size_t>(w)] = '\xc2';
      buf[static_cast<size_t>(w) + 1] = '\xb5';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = appendFraction(buf.data(), w, u, prec);
    appendInteger(buf.data(), w, u);
  } else {
    buf[--w] = 's';
    u = appendFraction(buf.data(), w, u, 9);
    appendInteger(buf.data(), w, u % 60);
    u /= 60;
    // Larger units appear only when reached, but every unit below them is then written: 3600 s
    // gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      appendInteger(buf.data(), w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        appendInteger(buf.data(), w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf.data() + w, buf.size() - static_cast<size_t>(w));
}

namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr std::array<Unit, 7> units{{
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // micro sign
    {"\xce\xbcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
}};
constexpr Unit hourUnit{"h", 3'600'000'000'000};

// Compares the whole name, so "ms" is not taken for "m". The result points to static data.
const Unit* findUnit(std::string_view name) {
  if (name == hourUnit.name) return &hourUnit;
  for (const auto& u : units) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::unexpected<Error> invalid(std::string_view text) {
  return fail("time: invalid duration " + quote(text));
}

constexpr uint64_t maxMagnitude = uint64_t{1} << 63;

// The whole part's digits at the front of `text`, or nullopt past 2^63,
// which no valid duration reaches.
std::optional<uint64_t> readWhole(std::string_view& text, bool& had) {
  uint64_t whole = 0;
  size_t i = 0;
  bool overflow = false;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    if (whole > (maxMagnitude - digit) / 10) overflow = true;
    if (!overflow) whole = whole * 10 + digit;
  }
  had = i > 0;
  text.remove_prefix(i);
  if (overflow) return std::nullopt;
  return whole;
}

// A fraction's digits after a point at the front of `text`, as frac / scale.
void readFraction(std::string_view& text, uint64_t& frac, uint64_t& scale, bool& had) {
  if (text.empty() || text[0] != '.') return;
  text.remove_prefix(1);
  size_t j = 0;
  for (; j < text.size() && isDigit(text[j]); ++j) {
    // Digits beyond what 64 bits can scale are dropped, not rounded.
    if (scale <= std::numeric_limits<uint64_t>::max() / 10 / 10) {
      frac = frac * 10 + static_cast<uint64_t>(text[j] - '0');
      scale *= 10;
    }
  }
  had = j > 0;
  text.remove_prefix(j);
}

Result<const Unit*> readUnit(std::string_view& text, std::string_view orig) {
  size_t k = 0;
  while (k < text.size() && text[k] != '.' && !isDigit(text[k])) ++k;
  if (k == 0) return fail("time: missing unit in duration " + quote(orig));
  const Unit* unit = findUnit(text.substr(0, k));
  if (unit == nullptr) {
    return fail("time: unknown unit " + quote(text.substr(0, k)) + " in duration " + quote(orig));
  }
  text.remove_prefix(k);
  return unit;
}

// The nanoseconds of `whole` and its fraction `frac / scale` of a unit;
// nothing when that exceeds the largest magnitude.
std::optional<uint64_t> termNanos(uint64_t whole, uint64_t frac, uint64_t scale, uint64_t nanos) {
  if (whole > maxMagnitude / nanos) return std::nullopt;
  uint64_t value = whole * nanos;
  if (frac > 0) {
    value +=
        static_cast<uint64_t>(static_cast<long double>(frac) * static_cast<long double>(nanos) /
                              static_cast<long double>(scale));
    if (value > maxMagnitude) return std::nullopt;
  }
  return value;
}

// The nanoseconds of the number and unit at the front of `text`.
Result<uint64_t> readTerm(std::string_view& text, std::string_view orig) {
  if (!(text[0] == '.' || isDigit(text[0]))) return invalid(orig);
  bool hadWhole = false;
  bool hadFrac = false;
  const auto whole = readWhole(text, hadWhole);
  if (!whole) return invalid(orig);
  uint64_t frac = 0;
  uint64_t scale = 1;
  readFraction(text, frac, scale, hadFrac);
  if (!hadWhole && !hadFrac) return invalid(orig);
  const auto unit = readUnit(text, orig);
  if (!unit) return std::unexpected(unit.error());
  const auto value = termNanos(*whole, frac, scale, (*unit)->nanos);
  if (!value) return invalid(orig);
  return *value;
}

// Removes a leading sign from `text`; true when it was a minus.
bool takeSign(std::string_view& text) {
  if (text.empty() || (text[0] != '-' && text[0] != '+')) return false;
  const bool neg = text[0] == '-';
  text.remove_prefix(1);
  return neg;
}

// The sum of the terms making up `text`, at most the largest magnitude.
Result<uint64_t> sumTerms(std::string_view text, std::string_view orig) {
  uint64_t total = 0;
  while (!text.empty()) {
    const auto term = readTerm(text, orig);
    if (!term) return std::unexpected(term.error());
    total += *term;
    if (total > maxMagnitude) return invalid(orig);
  }
  return total;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  const bool neg = takeSign(text);
  if (text == "0") return std::chrono::nanoseconds{0};
  if (text.empty()) return invalid(orig);
  const auto total = sumTerms(text, orig);
  if (!total) return std::unexpected(total.error());
  // The largest magnitude fits only as a negative value.
  if (*total == maxMagnitude) {
    if (neg) return std::chrono::nanoseconds{std::numeric_limits<int64_t>::min()};
    return invalid(orig);
  }
  const auto magnitude = static_cast<int64_t>(*total);
  return std::chrono::nanoseconds{neg ? -magnitude : magnitude};
}

}  // namespace skerry::text
