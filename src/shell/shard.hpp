#pragma once

#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace skerry::shell {

// The part of the configured servers that one daemon collects: those whose
// name hashes to `index` among `count` shards.
struct shardType {
  uint64_t index = 0;
  uint64_t count = 1;

  bool owns(std::string_view serverName) const;
};

// "I/N" with 0 <= I < N, both decimal without sign or spaces.
Result<shardType> parseShard(std::string_view text);

// The shard of a name as Prometheus's hashmod relabelling computes it: the
// last eight bytes of the name's MD5 digest as a big-endian number, modulo
// `count`. Operators can predict a server's daemon with the same rule.
uint64_t shardOf(std::string_view name, uint64_t count);

}  // namespace skerry::shell
