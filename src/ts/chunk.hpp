#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "ts/bits.hpp"

namespace skerry::ts {

// The callback of a query, borrowed for the length of the call: a query neither copies nor
// allocates it. A default-made one is no callback at all.
class PointCallback {
 public:
  PointCallback() = default;

  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, PointCallback> &&
           std::is_invocable_r_v<Status, F&, std::uint32_t, double>)
      PointCallback(F&& f)  // NOLINT(google-explicit-constructor): passed as a lambda
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, std::uint32_t t, double v) -> Status {
          return (*static_cast<std::remove_reference_t<F>*>(object))(t, v);
        }) {}

  explicit operator bool() const { return call_ != nullptr; }
  Status operator()(std::uint32_t t, double v) const { return call_(object_, t, v); }

 private:
  void* object_ = nullptr;
  Status (*call_)(void*, std::uint32_t, double) = nullptr;
};

// A run of points of one series, each a time in whole seconds and a double, packed as
// delta-of-delta times and XOR'd values (the Gorilla scheme). Points are appended in strictly
// increasing time order and read back in that order. The first point lives only in firstT and
// firstV; every later one is a record in the stream.
//
// An integer chunk holds whole numbers of at most 2^53 in magnitude (counters and counts) and
// packs each value as the change of its step, in a few bits where a counter rises at a steady
// rate and in one where it stands still. Its stream opens with the first value; firstV then
// holds the last step.
class Chunk {
 public:
  // An empty chunk that writes into buf, which must be empty.
  static Chunk InitChunk(ByteBuffer buf);
  // An empty integer chunk. Its Add refuses a value that is not such a number, and -0.
  static Chunk InitIntegerChunk();
  // Whether an integer chunk takes v.
  static bool integral(double v);

  // A chunk over a stream that did not come from Add, to check that a query survives any stream.
  // Its lastT is the largest time, so that queries read on until their window ends.
  static Chunk fromStream(std::uint32_t firstT, double firstV, std::uint32_t count,
                          std::span<const std::uint8_t> bytes, std::uint8_t data, std::uint8_t n,
                          bool integer = false);

  // Appends a point; fails with "chunk full", "out of sequence" or "timestamp delta too large",
  // and leaves the chunk unchanged when it does.
  Status Add(std::uint32_t t, double v);

  // Calls cb for every point with a time in [from, to], in time order; a callback error stops
  // the query and is returned. A stream shorter than the count gives the end-of-data error.
  Status QueryCB(std::uint32_t from, std::uint32_t to, PointCallback cb) const;
  // The points in [from, to] into times and values, as many as both have room for, in time
  // order; gives how many. A stream shorter than the count ends them early.
  std::size_t Decode(std::uint32_t from, std::uint32_t to, std::span<std::uint32_t> times,
                     std::span<double> values) const;

  std::uint32_t firstT() const { return firstT_; }
  std::uint32_t lastT() const { return lastT_; }
  std::uint32_t count() const { return count_; }
  double lastV() const { return std::bit_cast<double>(lastV_); }
  // The current value window: leading and trailing zero bits of the XOR it was opened for.
  std::pair<unsigned, unsigned> window() const { return {lead_, trail_}; }
  // The stream: whole bytes, then the writer's pending bits.
  const bitWriter& stream() const { return bw_; }
  // Bytes on the heap beyond the chunk itself.
  std::uint32_t heapBytes() const { return bw_.w.heapCapacity(); }

 private:
  Chunk() = default;

  // The delta of delta of a point at `t` after the last one, or why it
  // cannot follow it.
  std::expected<std::int32_t, Error> timeStep(std::uint32_t t) const;
  void writeT(std::int32_t dod);
  void writeV(std::uint64_t bits);
  Status addInteger(std::uint32_t t, double v);
  // The readers of both forms, for a callable that is inlined into the loop.
  template <class F>
  Status visit(std::uint32_t from, std::uint32_t to, F& f) const;
  template <class F>
  Status visitInteger(bitReader& r, std::uint32_t from, std::uint32_t to, F& f) const;

  // Ordered for packing: the chunk is 64 bytes.
  std::uint64_t firstV_ = 0;
  std::uint64_t lastV_ = 0;
  std::uint32_t firstT_ = 0;
  std::uint32_t lastT_ = 0;
  std::int32_t deltaT_ = 0;  // spacing of the last two points; 0 below two points
  std::uint32_t count_ = 0;
  // An integer chunk keeps its granularity's exponent in lead_, and in trail_ whether it is set.
  std::uint8_t lead_ = 0;
  std::uint8_t trail_ = 0;
  bool integer_ = false;
  bitWriter bw_;
};

}  // namespace skerry::ts
