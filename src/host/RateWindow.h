// The minimum rate of a transfer, measured over a sliding window: once a first
// window has passed, the bytes moved in the last window must keep up with the
// floor. Bytes moved early buy nothing later: a client that sends a burst and then
// a trickle falls behind one window after the burst.
//
// The window is kept as kBuckets buckets of window / kBuckets each; the span it
// judges is the full buckets behind the current one plus the part of the current
// one already passed. Not thread-safe (one connection's state).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

namespace vendas {

class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBuckets = 10;

  // Starts measuring at `now`: `bytesPerSecond` over windows of `windowMs`; a rate
  // or a window of 0 sets no floor.
  void start(Clock::time_point now, int bytesPerSecond, int windowMs) {
    start_ = now;
    rate_ = bytesPerSecond;
    width_ = std::chrono::microseconds(std::max<int64_t>(1, int64_t(windowMs) * 1000 / kBuckets));
    buckets_.fill(0);
    current_ = 0;
  }

  // Counts `bytes` moved at `now`.
  void add(uint64_t bytes, Clock::time_point now) {
    advance(now);
    buckets_[current_ % kBuckets] += bytes;
  }

  // True when a whole window has passed since start and the bytes moved in the
  // last window fall short of the floor.
  bool behind(Clock::time_point now) {
    if (rate_ <= 0) return false;
    advance(now);
    if (current_ < kBuckets) return false;  // the first window is the grace
    uint64_t moved = 0;
    for (uint64_t b : buckets_) moved += b;
    const auto intoCurrent = (now - start_) - width_ * current_;
    const auto span = width_ * (kBuckets - 1) + std::chrono::duration_cast<std::chrono::microseconds>(intoCurrent);
    return moved * 1'000'000 < uint64_t(rate_) * uint64_t(span.count());
  }

 private:
  // Moves the current bucket up to `now`, emptying the buckets passed over.
  void advance(Clock::time_point now) {
    if (now < start_) return;
    const int64_t index = (now - start_) / width_;
    for (int64_t i = current_ + 1; i <= index && i <= current_ + kBuckets; ++i) buckets_[i % kBuckets] = 0;
    if (index > current_) current_ = index;
  }

  Clock::time_point start_{};
  int rate_ = 0;
  std::chrono::microseconds width_{1};
  std::array<uint64_t, kBuckets> buckets_{};
  int64_t current_ = 0;
};

}  // namespace vendas
