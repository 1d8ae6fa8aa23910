#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/quote.hpp"

namespace skerry::json {

namespace {

constexpr std::string_view hexDigits = "0123456789abcdef";

// What each byte needs inside a string: 0 copy as is, 1 a short or \u00XX
// escape, 2 the start of a multi-byte (or invalid) UTF-8 sequence.
constexpr std::array<unsigned char, 256> byteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x100; ++c) table[c] = c >= 0x80 ? 2 : isPlainByte(c) ? 0 : 1;
  return table;
}();

constexpr uint64_t everyByte(unsigned char c) {
  return 0x0101010101010101ULL * c;
}

constexpr uint64_t highBits = everyByte(0x80);

// Non-zero when one of the eight bytes is zero.
constexpr uint64_t anyZero(uint64_t x) {
  return (x - everyByte(1)) & ~x & highBits;
}

// Non-zero when one of the eight bytes is not copied as it is; lets plain
// text pass eight bytes at a time. Pairs of specials one bit apart ('"' and
// '&', '<' and '>') share one test.
constexpr uint64_t anySpecial(uint64_t x) {
  const uint64_t control = (x - everyByte(0x20)) & ~x & highBits;
  const uint64_t quoteOrAmp = anyZero((x ^ everyByte('"')) & everyByte(0xfb));
  const uint64_t angle = anyZero((x ^ everyByte('<')) & everyByte(0xfd));
  return (x & highBits) | control | quoteOrAmp | angle | anyZero(x ^ everyByte('\\'));
}

#if defined(__SSE2__)
// Non-zero when one of the sixteen bytes at p is not copied as it is.
int anySpecial16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A signed compare: bytes from 0x80 up are negative and so caught as well.
  __m128i m = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(-5)), _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(-3)), _mm_set1_epi8('<')));
  return _mm_movemask_epi8(m);
}
#endif

uint64_t loadWord(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

uint32_t loadHalf(const char* p) {
  uint32_t half;
  std::memcpy(&half, p, 4);
  return half;
}

// Whether the whole text is copied as it is, checked a word at a time.
// Loads overlap rather than run past the end; a text under four bytes is
// padded with a plain byte.
bool isPlain(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  if (n < 4) {
    if (n == 0) return true;
    const auto byte = [&](size_t i) {
      return static_cast<uint64_t>(static_cast<unsigned char>(p[i]));
    };
    const uint64_t word = (everyByte('a') << 24) | byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
    return anySpecial(word) == 0;
  }
  if (n < 8) {
    return anySpecial(loadHalf(p) | static_cast<uint64_t>(loadHalf(p + n - 4)) << 32) == 0;
  }
#if defined(__SSE2__)
  if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16) {
      if (anySpecial16(p + i) != 0) return false;
    }
    return anySpecial16(p + n - 16) == 0;
  }
#endif
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (anySpecial(loadWord(p + i)) != 0) return false;
  }
  return anySpecial(loadWord(p + n - 8)) == 0;
}

size_t plainRun(std::string_view text, size_t i) {
  for (; i + 8 <= text.size(); i += 8) {
    if (anySpecial(loadWord(text.data() + i)) != 0) break;
  }
  while (i < text.size() && byteClass[static_cast<unsigned char>(text[i])] == 0) ++i;
  return i;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      break;
  }
  const char escape[] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xf]};
  out.append(escape, sizeof escape);
}

// A short piece of text built on the stack and appended in one go.
class Scratch {
 public:
  void put(char c) { *end_++ = c; }
  void put(std::string_view text) {
    std::memcpy(end_, text.data(), text.size());
    end_ += text.size();
  }
  void putZeros(int count) {
    for (; count > 0; --count) *end_++ = '0';
  }
  void putTwoDigits(unsigned value) {
    *end_++ = static_cast<char>('0' + value / 10 % 10);
    *end_++ = static_cast<char>('0' + value % 10);
  }
  template <class Int>
  void putInt(Int value) {
    end_ = std::to_chars(end_, buf_ + sizeof buf_, value).ptr;
  }
  std::string_view view() const { return {buf_, static_cast<size_t>(end_ - buf_)}; }

 private:
  char buf_[64];
  char* end_ = buf_;
};

// The shortest round-tripping digits of a finite double and its decimal
// exponent, as in d.ddd × 10^exponent.
struct Decimal {
  bool negative = false;
  std::string_view digits;
  int exponent = 0;
  char buf[40];
};

void shortestDecimal(double value, Decimal& d) {
  const char* end =
      std::to_chars(d.buf, d.buf + sizeof d.buf, value, std::chars_format::scientific).ptr;
  char* p = d.buf;
  if (*p == '-') d.negative = true, ++p;
  // Drop the point so that the digits are contiguous: "1.25e+02" becomes "125".
  char* digitsEnd = p + 1;
  const char* q = p + 1;
  if (*q == '.') {
    for (++q; *q != 'e'; ++q) *digitsEnd++ = *q;
  }
  d.digits = std::string_view(p, static_cast<size_t>(digitsEnd - p));
  std::from_chars(q + (q[1] == '+' ? 2 : 1), end, d.exponent);
}

// Fixed notation from the shortest digits. std::to_chars in fixed format
// would print the exact binary value of large numbers instead.
void putFixed(Scratch& out, const Decimal& d) {
  const int count = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out.put("0.");
    out.putZeros(-d.exponent - 1);
    out.put(d.digits);
  } else if (count <= d.exponent + 1) {
    out.put(d.digits);
    out.putZeros(d.exponent + 1 - count);
  } else {
    const auto point = static_cast<size_t>(d.exponent + 1);
    out.put(d.digits.substr(0, point));
    out.put('.');
    out.put(d.digits.substr(point));
  }
}

// Exponent form as in 1e-7, 1.5e+300: a sign and no leading zeros.
void putExponent(Scratch& out, const Decimal& d) {
  out.put(d.digits[0]);
  if (d.digits.size() > 1) {
    out.put('.');
    out.put(d.digits.substr(1));
  }
  out.put(d.exponent < 0 ? "e-" : "e+");
  out.putInt(std::abs(d.exponent));
}

// A finite number in the shortest digits that read back as it, in exponent
// form only when very small or very large.
void putNumber(Scratch& out, double value) {
  Decimal d;
  shortestDecimal(value, d);
  if (d.negative) out.put('-');
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    putExponent(out, d);
  } else {
    putFixed(out, d);
  }
}

// Up to nine digits after a point, trailing zeros removed; nothing for zero.
void putFraction(Scratch& out, unsigned nanos) {
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) digits[i] = static_cast<char>('0' + nanos % 10), nanos /= 10;
  size_t count = 9;
  while (digits[count - 1] == '0') --count;
  out.put('.');
  out.put(std::string_view(digits, count));
}

// "Z" for UTC, else the offset as +hh:mm; seconds beyond whole minutes are
// not shown, as RFC 3339 has no room for them.
void putZone(Scratch& out, std::chrono::seconds offset) {
  if (offset.count() == 0) {
    out.put('Z');
    return;
  }
  const auto minutes = offset.count() / 60;
  out.put(minutes < 0 ? '-' : '+');
  const auto hours = std::abs(minutes) / 60;
  if (hours < 10) out.put('0');
  out.putInt(hours);
  out.put(':');
  out.putTwoDigits(static_cast<unsigned>(std::abs(minutes) % 60));
}

void appendEscaped(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const size_t run = plainRun(text, i);
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    i = run;
    const auto c = static_cast<unsigned char>(text[i]);
    if (byteClass[c] == 1) {
      appendEscape(out, c);
      ++i;
      continue;
    }
    const auto rune = text::decodeRune(text.substr(i));
    if (!rune.valid) {
      out += "\\ufffd";
    } else if (rune.rune == 0x2028 || rune.rune == 0x2029) {
      out += rune.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.data() + i, static_cast<size_t>(rune.length));
    }
    i += static_cast<size_t>(rune.length);
  }
  out += '"';
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  if (isPlain(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    appendEscaped(out, text);
  }
}

Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  return *this;
}

Writer& Writer::textKey(std::string_view name) {
  if (isPlain(name)) {
    appendPlain(needsComma(), name, true);
  } else {
    separate();
    appendEscaped(out_, name);
    out_ += ':';
  }
  return *this;
}

Writer& Writer::string(std::string_view text) {
  if (isPlain(text)) {
    appendPlain(needsComma(), text, false);
  } else {
    separate();
    appendEscaped(out_, text);
  }
  return *this;
}

Writer& Writer::integer(int64_t value) {
  separate();
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::number(double value) {
  if (!std::isfinite(value)) {
    if (ok()) {
      const char* text = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
      status_ = fail(std::string("json: unsupported value: ") + text);
    }
    return *this;
  }
  Scratch text;
  putNumber(text, value);
  separate();
  out_ += text.view();
  return *this;
}

Writer& Writer::instant(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto local = time_point_cast<nanoseconds>(t) + offset;
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss clock(floor<seconds>(local - day));

  Scratch text;
  text.put('"');
  // Nanosecond time points span the years 1677 to 2262: always four digits.
  text.putInt(static_cast<int>(date.year()));
  text.put('-');
  text.putTwoDigits(static_cast<unsigned>(date.month()));
  text.put('-');
  text.putTwoDigits(static_cast<unsigned>(date.day()));
  text.put('T');
  text.putTwoDigits(static_cast<unsigned>(clock.hours().count()));
  text.put(':');
  text.putTwoDigits(static_cast<unsigned>(clock.minutes().count()));
  text.put(':');
  text.putTwoDigits(static_cast<unsigned>(clock.seconds().count()));
  putFraction(text, static_cast<unsigned>((local - floor<seconds>(local)).count()));
  putZone(text, offset);
  text.put('"');
  separate();
  out_ += text.view();
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace skerry::json
