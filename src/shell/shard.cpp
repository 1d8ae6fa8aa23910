/*
 * Splits the configured servers among daemons by a hash of their names. A shard text becomes an
 * index and count, and ownership compares that index with the hash reduced modulo the count, so
 * every daemon must be given the same count.
 */
#include "shell/shard.hpp"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <optional>

#include "text/quote.hpp"

namespace skerry::shell {

namespace {

// from_chars takes neither a plus sign, a minus sign for unsigned types nor leading spaces; the
// end check refuses trailing text such as "3x".
std::optional<uint64_t> parseCount(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

bool shardType::owns(std::string_view serverName) const {
  // The count test comes first so that a count of zero never reaches the modulo in shardOf.
  return count <= 1 || shardOf(serverName, count) == index;
}

Result<shardType> parseShard(std::string_view text) {
  const auto slash = text.find('/');
  const auto index = slash == text.npos ? std::nullopt : parseCount(text.substr(0, slash));
  // Only the first slash splits, so "1/2/3" fails on the count "2/3".
  const auto count = slash == text.npos ? std::nullopt : parseCount(text.substr(slash + 1));
  if (!index || !count || *index >= *count) {
    return fail("invalid shard " + text::quote(text) + ", must be \"I/N\" with 0 <= I < N");
  }
  return shardType{*index, *count};
}

uint64_t shardOf(std::string_view name, uint64_t count) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // MD5 serves only to spread names as hashmod does; it guards nothing.
  if (EVP_Digest(name.data(), name.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 ||
      size != 16) {
    return 0;
  }
  uint64_t value = 0;
  for (unsigned i = 8; i < 16; ++i) value = value << 8 | digest[i];
  return value % count;
}

}  // namespace skerry::shell
