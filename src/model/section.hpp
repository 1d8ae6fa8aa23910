#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace skerry::model {

// The parts of a cycle that fail on their own, each losing only its values.
enum class Section { status, wal, replication, backends, progress, bgwriter, databases, queries };

// Named as the metrics label them, in the order of Section.
inline constexpr std::array<std::string_view, 8> sectionNames{
    "status", "wal", "replication", "backends", "progress", "bgwriter", "databases", "queries"};

// The sections that failed in one cycle.
class SectionFailures {
 public:
  void add(Section s) { bits_ |= bit(s); }
  bool contains(Section s) const { return (bits_ & bit(s)) != 0; }

 private:
  static constexpr uint8_t bit(Section s) {
    return static_cast<uint8_t>(1u << static_cast<size_t>(s));
  }

  uint8_t bits_ = 0;
};

}  // namespace skerry::model
