// Large byte buffers whose pages are kept for the next call.
//
// A download builds buffers of many megabytes (the dataset image, its compressed
// stream, the reply's pieces). Memory fresh from the system costs a page fault and
// the kernel's zeroing per 4 KB, about as much as the work written into it; so a
// buffer that a call lets go of goes to a small process-wide cache (at most
// kCachedBufferBytes), and the next call writes into pages already mapped in.
// Everything cached goes back to the system once the cache has been left alone
// for kCachedBufferIdle: an idle server holds none of it. The cache counts against
// no client's share: a call counts what it writes (CallMemory.h) as it did with
// fresh memory; the cache only keeps pages between calls, bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace vendas {

inline constexpr size_t kCachedBufferBytes = size_t(96) << 20;
inline constexpr std::chrono::milliseconds kCachedBufferIdle{3000};

class ReusedBuffer {
 public:
  ReusedBuffer() = default;
  ~ReusedBuffer() { release(); }
  ReusedBuffer(ReusedBuffer&& other) noexcept;
  ReusedBuffer& operator=(ReusedBuffer&& other) noexcept;
  ReusedBuffer(const ReusedBuffer&) = delete;
  ReusedBuffer& operator=(const ReusedBuffer&) = delete;

  // A buffer of at least `capacity` bytes of room: the smallest cached one that
  // has it (and not twice as much), else a new one.
  static ReusedBuffer atLeast(size_t capacity);
  // A buffer of fresh pages that go back to the system, not to the cache, when
  // it is released: for what is written while other kept buffers are in use, so
  // that the pages kept between calls never add up beyond what one call holds
  // at once.
  static ReusedBuffer fresh(size_t capacity);

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

  // Room for `capacity` bytes in all; the bytes held stay. A growing buffer's
  // pages move to the larger room without being copied where the system allows.
  // Throws std::bad_alloc.
  void reserve(size_t capacity);
  // The size, within the room. REQUIRES: size <= capacity().
  void setSize(size_t size) { size_ = size; }
  // Appends bytes, growing the room (at least doubling) when they do not fit.
  void append(std::string_view bytes);
  // Gives the room to the cache (or the system) now; the buffer is empty.
  void release();

 private:
  ReusedBuffer(char* data, size_t capacity, bool kept) : data_(data), capacity_(capacity), kept_(kept) {}

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool kept_ = true;  // released into the cache (else to the system)
};

// The bytes the cache holds now (tests, the resident-size figures).
size_t cachedBufferBytes();
// Gives everything cached back to the system now.
void releaseCachedBuffers();

}  // namespace vendas
