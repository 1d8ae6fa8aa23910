#pragma once

#include <cstdint>
#include <span>

namespace skerry::ts {

// A growable byte buffer that keeps its first 20 bytes inline: a chunk of a few minutes of
// counters fits there and needs no heap block of its own. It is 4-byte aligned so that a chunk
// with its writer state stays within 64 bytes.
class ByteBuffer {
 public:
  static constexpr std::uint32_t inlineCapacity = 20;

  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  void push_back(std::uint8_t b) {
    if (size_ < inlineCapacity) {
      storage_[size_++] = b;
    } else {
      pushHeap(b);
    }
  }

  std::span<const std::uint8_t> bytes() const { return {data(), size_}; }
  std::uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes held on the heap; 0 while the bytes are inline.
  std::uint32_t heapCapacity() const { return onHeap() ? heapCap() : 0; }

 private:
  // The bytes move to the heap when the first byte beyond the inline capacity arrives, and the
  // size never shrinks, so the size alone tells where they are.
  bool onHeap() const { return size_ > inlineCapacity; }
  const std::uint8_t* data() const { return onHeap() ? heapPtr() : storage_; }

  // On the heap, storage_ holds the block's address and then its capacity, copied in and out
  // because storage_ is not pointer-aligned.
  std::uint8_t* heapPtr() const;
  std::uint32_t heapCap() const;
  void setHeap(std::uint8_t* p, std::uint32_t cap);
  void pushHeap(std::uint8_t b);
  void release();

  std::uint32_t size_ = 0;
  std::uint8_t storage_[inlineCapacity] = {};
};

}  // namespace skerry::ts
