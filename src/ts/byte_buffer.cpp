#include "ts/byte_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace skerry::ts {

ByteBuffer::ByteBuffer(const ByteBuffer& other) : size_(other.size_) {
  if (!other.onHeap()) {
    std::memcpy(storage_, other.storage_, sizeof storage_);
    return;
  }
  // The copy gets exactly size_ bytes of capacity, so its next push_back reallocates.
  auto* p = new std::uint8_t[size_];
  std::memcpy(p, other.heapPtr(), size_);
  setHeap(p, size_);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept : size_(other.size_) {
  std::memcpy(storage_, other.storage_, sizeof storage_);
  // Size 0 makes other inline again, so its destructor does not free the block taken over here.
  other.size_ = 0;
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  // The copy is made before anything is released, so a failed allocation leaves this buffer
  // intact.
  if (this != &other) *this = ByteBuffer(other);
  return *this;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    size_ = other.size_;
    std::memcpy(storage_, other.storage_, sizeof storage_);
    other.size_ = 0;
  }
  return *this;
}

ByteBuffer::~ByteBuffer() {
  release();
}

void ByteBuffer::release() {
  if (onHeap()) delete[] heapPtr();
  size_ = 0;
}

std::uint8_t* ByteBuffer::heapPtr() const {
  std::uint8_t* p = nullptr;
  std::memcpy(&p, storage_, sizeof p);
  return p;
}

std::uint32_t ByteBuffer::heapCap() const {
  std::uint32_t cap = 0;
  std::memcpy(&cap, storage_ + sizeof(std::uint8_t*), sizeof cap);
  return cap;
}

void ByteBuffer::setHeap(std::uint8_t* p, std::uint32_t cap) {
  std::memcpy(storage_, &p, sizeof p);
  std::memcpy(storage_ + sizeof p, &cap, sizeof cap);
}

void ByteBuffer::pushHeap(std::uint8_t b) {
  const bool wasInline = !onHeap();
  const std::uint32_t cap = wasInline ? inlineCapacity : heapCap();
  if (size_ == cap) {
    // The size is counted in 32 bits; a buffer that would outgrow it is out of memory.
    if (size_ == std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    // A history keeps thousands of open chunks, each with this much room to spare: a quarter
    // more at a time leaves a tenth of the block unused on average, where doubling left a quarter.
    const std::uint32_t newCap = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
        std::uint64_t{size_} + size_ / 4, 32, std::numeric_limits<std::uint32_t>::max()));
    auto* p = new std::uint8_t[newCap];
    std::memcpy(p, data(), size_);
    if (!wasInline) delete[] heapPtr();
    setHeap(p, newCap);
  }
  heapPtr()[size_++] = b;
}

}  // namespace skerry::ts
