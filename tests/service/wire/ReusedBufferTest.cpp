// Buffers a call lets go of are kept for the next one (their pages stay mapped
// in), bounded, and all go back to the system once the cache is left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service/wire/ReusedBuffer.h"

using namespace vendas;

namespace {

// Waits (up to `limit`) until the cache holds `bytes`; answers what it holds then.
size_t waitForCached(size_t bytes, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (cachedBufferBytes() != bytes && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return cachedBufferBytes();
}

TEST(ReusedBuffer, GrowsKeepingItsBytesAndIsTakenAgainByTheNextCaller) {
  releaseCachedBuffers();
  std::string written;
  const char* pages = nullptr;
  {
    ReusedBuffer image = ReusedBuffer::atLeast(1 << 20);
    for (int i = 0; written.size() < (size_t(5) << 20); ++i) {
      const std::string line = "row " + std::to_string(i) + std::string(size_t(i % 300), 'x') + "\n";
      image.append(line);
      written += line;
    }
    ASSERT_EQ(image.view(), written);  // growing (the pages move) kept every byte
    pages = image.data();
  }
  const size_t cached = cachedBufferBytes();
  EXPECT_GE(cached, size_t(5) << 20);
  // The next caller that needs about as much room gets the same pages.
  ReusedBuffer next = ReusedBuffer::atLeast(5 << 20);
  EXPECT_EQ(next.data(), pages);
  EXPECT_EQ(next.size(), 0u);
  EXPECT_EQ(cachedBufferBytes(), 0u);
  // Of the buffers cached, a caller gets the smallest that has its room.
  ReusedBuffer small = ReusedBuffer::atLeast(100);
  const char* smallPages = small.data();
  EXPECT_GE(small.capacity(), 100u);
  next.release();
  small.release();
  EXPECT_EQ(ReusedBuffer::atLeast(5 << 20).data(), pages);
  EXPECT_EQ(ReusedBuffer::atLeast(100).data(), smallPages);
  releaseCachedBuffers();
}

TEST(ReusedBuffer, TheCacheIsBoundedAndEmptiesWhenLeftAlone) {
  releaseCachedBuffers();
  {
    std::vector<ReusedBuffer> many;
    const size_t each = kCachedBufferBytes / 4;
    for (int i = 0; i < 6; ++i) {
      many.push_back(ReusedBuffer::atLeast(each));
      std::memset(many.back().data(), 'x', 4096);  // touched, as a call's buffer is
    }
  }
  EXPECT_LE(cachedBufferBytes(), kCachedBufferBytes);
  EXPECT_GT(cachedBufferBytes(), 0u);
  // A buffer larger than the whole cache is never kept.
  ReusedBuffer::atLeast(kCachedBufferBytes + 1).release();
  EXPECT_LE(cachedBufferBytes(), kCachedBufferBytes);
  EXPECT_EQ(waitForCached(0, kCachedBufferIdle * 10), 0u);
}

}  // namespace
