// The time limits of PollStream: the deadline, the rate floor and the wait for the
// socket that both bound.
#include "host/PollStream.h"

#include <algorithm>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace vendas {

namespace {

// While the send buffer is full, how often a write checks what the peer acknowledged.
constexpr long long kProgressCheckMs = 250;

}  // namespace

std::optional<PollStream::Clock::time_point> PollStream::currentDeadline() const {
  std::optional<Clock::time_point> at = deadline_;
  if (rate_ > 0) {
    const uint64_t queued = std::min<uint64_t>(unacknowledged(), moved_);
    const auto floor = rateStart_ + std::chrono::milliseconds(graceMs_) +
                       std::chrono::milliseconds((moved_ - queued) * 1000 / static_cast<uint64_t>(rate_));
    if (!at || floor < *at) at = floor;
  }
  return at;
}

bool PollStream::expired(error_code& ec) const {
  const auto deadline = currentDeadline();
  if (!deadline || Clock::now() < *deadline) return false;
  ec = boost::asio::error::timed_out;
  return true;
}

uint64_t PollStream::unacknowledged() const {
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<uint64_t>(queued);
}

// The idle time runs from the last progress: for reading, from the start of the
// wait; for writing, from the last time the peer acknowledged bytes, checked every
// kProgressCheckMs while the send buffer is full.
bool PollStream::wait(short events, error_code& ec) {
  const bool writing = (events & POLLOUT) != 0;
  auto lastProgress = Clock::now();
  uint64_t lastQueued = writing ? unacknowledged() : 0;
  for (;;) {
    if (writing) {
      const uint64_t queued = unacknowledged();
      if (queued < lastQueued) lastProgress = Clock::now();
      lastQueued = queued;
    }
    long long timeout =
        idleMs_ - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress).count();
    if (timeout <= 0) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    if (writing) timeout = std::min<long long>(timeout, kProgressCheckMs);
    if (const auto deadline = currentDeadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      timeout = std::min<long long>(timeout, left);
    }
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ec.assign(errno, boost::system::system_category());
      return false;
    }
    if (r == 0) {
      if (writing) continue;  // the loop checks progress and the limits again
      ec = boost::asio::error::timed_out;
      return false;
    }
    return true;  // ready, or hung up / failed: the call itself reports which
  }
}

}  // namespace vendas
