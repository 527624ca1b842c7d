/*
 * Hands out page ranges as move-only buffers and parks the kept ones in a process-wide cache
 * between uses. atLeast(), and reserve() on a buffer without pages, look in the cache before
 * mapping; release(), which the destructor and move assignment also call, gives a kept buffer to
 * the cache and unmaps a fresh one. The first buffer to be cached starts a detached thread that
 * empties the cache after the idle time. One mutex guards the cache's state, and pages are
 * unmapped outside it.
 */
#include "service/wire/ReusedBuffer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "service/wire/Pages.h"

namespace vendas {

namespace {

// Buffers are mapped in steps of kGrain.
constexpr size_t kGrain = size_t(64) << 10;

// Rounds up to whole steps, one step at least: 0 and 1 give 65536, 65537 gives 131072.
size_t rounded(size_t capacity) { return std::max(kGrain, (capacity + kGrain - 1) / kGrain * kGrain); }

// ---------------------------------------------------------------------------
// The cache: buffers given back, oldest first, and a thread that gives them to
// the system once the cache has been left alone for kCachedBufferIdle. Never
// destroyed (its thread may outlive the static objects at exit).

using Clock = std::chrono::steady_clock;

struct Held {
  char* data;
  size_t capacity;
};

class Cache {
 public:
  // The smallest cached buffer of at least `capacity` bytes (and not twice as
  // much); {nullptr, 0} when none.
  Held take(size_t capacity) {
    std::lock_guard lock(mutex_);
    lastUse_ = Clock::now();
    const size_t none = held_.size();
    // The closest fit wins: for 128 KB asked, cached buffers of 192 KB and 256 KB both qualify and
    // the first is taken, while one of 320 KB is passed over.
    size_t best = none;
    for (size_t i = 0; i < held_.size(); ++i) {
      const size_t c = held_[i].capacity;
      // Not one much larger than asked for: its pages would sit unused.
      if (c >= capacity && c <= 2 * capacity && (best == none || c < held_[best].capacity)) best = i;
    }
    if (best == none) return {nullptr, 0};
    const Held found = held_[best];
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(best));
    bytes_ -= found.capacity;
    return found;
  }

  void give(Held buffer) {
    // Filled under the lock and unmapped after it, so that other threads do not wait for the
    // system call.
    std::vector<Held> freed;
    {
      std::lock_guard lock(mutex_);
      lastUse_ = Clock::now();
      if (buffer.capacity > kCachedBufferBytes || !startReaper()) {
        freed.push_back(buffer);
      } else {
        // The new buffer alone fits the limit, so this ends at the latest with an empty cache.
        // With 90 MB held and 10 MB coming in, the oldest go until at most 86 MB remain.
        while (bytes_ + buffer.capacity > kCachedBufferBytes) {
          freed.push_back(held_.front());
          bytes_ -= held_.front().capacity;
          held_.erase(held_.begin());
        }
        held_.push_back(buffer);
        bytes_ += buffer.capacity;
        changed_.notify_all();
      }
    }
    for (const Held& h : freed) unmapPages(h.data, h.capacity);
  }

  size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  void clear() {
    std::vector<Held> freed;
    {
      std::lock_guard lock(mutex_);
      freed.swap(held_);
      bytes_ = 0;
    }
    for (const Held& h : freed) unmapPages(h.data, h.capacity);
  }

 private:
  // Whether the thread that empties an idle cache runs (started on first need).
  bool startReaper() {
    // give() calls this with mutex_ held, so two threads cannot both start one. After a failed
    // start the flag stays false and the next call tries again.
    if (reaperStarted_) return true;
    try {
      std::thread([this] { reap(); }).detach();
      reaperStarted_ = true;
    } catch (const std::exception&) {
      return false;  // no thread: nothing is kept
    }
    return true;
  }

  void reap() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !held_.empty(); });
      // The deadline is worked out anew after each wake, since take() and give() move lastUse_:
      // uses at 0 s and 2 s let the pages go at 5 s, not 3 s.
      while (!held_.empty() && Clock::now() < lastUse_ + kCachedBufferIdle) {
        changed_.wait_until(lock, lastUse_ + kCachedBufferIdle);
      }
      std::vector<Held> freed;
      freed.swap(held_);
      bytes_ = 0;
      lock.unlock();
      for (const Held& h : freed) unmapPages(h.data, h.capacity);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Held> held_;
  size_t bytes_ = 0;
  Clock::time_point lastUse_{};
  bool reaperStarted_ = false;
};

Cache& cache() {
  static Cache* const instance = new Cache;
  return *instance;
}

}  // namespace

ReusedBuffer::ReusedBuffer(ReusedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      kept_(std::exchange(other.kept_, true)) {}

ReusedBuffer& ReusedBuffer::operator=(ReusedBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    kept_ = std::exchange(other.kept_, true);
  }
  return *this;
}

ReusedBuffer ReusedBuffer::atLeast(size_t capacity) {
  capacity = rounded(capacity);
  const Held found = cache().take(capacity);
  if (found.data) return ReusedBuffer(found.data, found.capacity, true);
  return ReusedBuffer(mapPages(capacity), capacity, true);
}

ReusedBuffer ReusedBuffer::fresh(size_t capacity) {
  capacity = rounded(capacity);
  return ReusedBuffer(mapPages(capacity), capacity, false);
}

void ReusedBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  capacity = rounded(capacity);
  // Only a buffer without pages may take cached ones; one that has pages must grow its own range
  // to keep its contents.
  if (!data_) {
    const Held found = cache().take(capacity);
    data_ = found.data ? found.data : mapPages(capacity);
    capacity_ = found.data ? found.capacity : capacity;
    return;
  }
  data_ = growPages(data_, capacity_, capacity);
  capacity_ = capacity;
}

void ReusedBuffer::append(std::string_view bytes) {
  // With 60000 bytes held in 65536, adding 10000 asks for max(70000, 131072), so many small
  // appends cause few moves.
  if (bytes.size() > capacity_ - size_) reserve(std::max(size_ + bytes.size(), 2 * capacity_));
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ReusedBuffer::release() {
  if (data_ && kept_) cache().give({data_, capacity_});
  if (data_ && !kept_) unmapPages(data_, capacity_);
  // Back to the default state, so a second release() does nothing.
  data_ = nullptr;
  size_ = capacity_ = 0;
  kept_ = true;
}

size_t cachedBufferBytes() { return cache().bytes(); }

void releaseCachedBuffers() { cache().clear(); }

}  // namespace vendas
