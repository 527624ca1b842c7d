// A blocking socket stream with time limits, for Beast's synchronous algorithms.
// Every wait is bounded by the idle time, by an absolute deadline when set, and by
// the rate floor when set: the bytes moved since setRateFloor must keep up with
// `bytesPerSecond` after `graceMs`, so a trickle cannot hold the connection.
// Bytes written count as moved only once the peer has acknowledged them: the
// kernel takes megabytes into its send buffer at once and reports the socket
// writable again only after a good part of it has drained, so a reader slower than
// that buffer per idle time still progresses while no write is possible.
// Failures are reported as error codes (timed_out when a limit passed, eof when
// the peer closed), or thrown as system_error by the overloads without one.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace vendas {

class PollStream {
 public:
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  // REQUIRES: `fd` is a connected stream socket that outlives the stream.
  PollStream(int fd, int idleMs) : fd_(fd), idleMs_(idleMs) {}

  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // Starts counting the bytes moved from now; a rate of 0 sets no floor.
  void setRateFloor(int bytesPerSecond, int graceMs) {
    rate_ = bytesPerSecond;
    graceMs_ = graceMs;
    rateStart_ = Clock::now();
    moved_ = 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Reads into the first non-empty buffer what has arrived, waiting only when
  // nothing has; the bytes read (0 with an error).
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    namespace net = boost::asio;
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      if (expired(ec)) return 0;
      ssize_t n;
      do n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(POLLIN, ec)) return 0;
        do n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
      }
      if (n < 0) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (n == 0) ec = net::error::eof;
      moved_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    return 0;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends as many of the buffers as the socket takes in one gathered call, so a
  // response leaves as few packets as possible; waits only when the socket is full.
  // The bytes sent (0 with an error).
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    namespace net = boost::asio;
    ec = {};
    iovec parts[64];
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < 64; ++it) {
      net::const_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      parts[count].iov_base = const_cast<void*>(buffer.data());
      parts[count].iov_len = buffer.size();
      ++count;
    }
    if (count == 0) return 0;
    if (expired(ec)) return 0;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n;
    do n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait(POLLOUT, ec)) return 0;
      do n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    moved_ += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }

 private:
  // The earlier of the deadline and the time by which the rate floor wants more bytes.
  std::optional<Clock::time_point> currentDeadline() const;
  // True, with timed_out, when the deadline has passed.
  bool expired(error_code& ec) const;
  // The bytes written that the peer has not acknowledged yet (sent or not).
  uint64_t unacknowledged() const;
  // Waits until the socket is ready for `events`; false with timed_out otherwise.
  bool wait(short events, error_code& ec);

  int fd_;
  int idleMs_;
  std::optional<Clock::time_point> deadline_;
  int rate_ = 0;
  int graceMs_ = 0;
  Clock::time_point rateStart_{};
  uint64_t moved_ = 0;
};

}  // namespace vendas
