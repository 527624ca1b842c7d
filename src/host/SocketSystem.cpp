/*
 * Wraps the socket and process calls that each system provides in its own way. On Linux receiveNow
 * and sendNow put a do-not-wait flag on every call; elsewhere they go through Asio and rely on the
 * caller having made the socket non-blocking, which callsNeverWait tells it to do. The functions
 * keep no state of their own, so descriptors and error codes are all that passes between them and
 * the caller.
 */
#include "host/SocketSystem.h"

#include <cstdint>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#endif
#if !defined(_WIN32)
#include <sys/resource.h>

#include <algorithm>
#endif
#include <vector>

namespace vendas {

uint64_t unacknowledgedBytes(boost::asio::ip::tcp::socket& socket) {
#if defined(__linux__)
  int queued = 0;
  // A failed query reads the same as an empty queue, so a caller cannot tell the two apart.
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<uint64_t>(queued);
#else
  (void)socket;
  return 0;
#endif
}

size_t replyWriteLimit() {
#if defined(__linux__)
  return SIZE_MAX;  // unacknowledgedBytes tells the progress of one large write
#else
  return 64 * 1024;
#endif
}

bool callsNeverWait() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

size_t receiveNow(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer into,
                  boost::system::error_code& ec) {
#if defined(__linux__)
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    // recv gives 0 both at the end of the stream and for an empty buffer; just the first is
    // reported as eof.
    if (n == 0) {
      ec = into.size() == 0 ? boost::system::error_code() : boost::asio::error::eof;
      return 0;
    }
    // A signal interrupted the call before any byte moved, so it is repeated rather than reported.
    if (errno == EINTR) continue;
    ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    return 0;
  }
#else
  return socket.read_some(into, ec);  // the socket is non-blocking (callsNeverWait)
#endif
}

size_t sendNow(boost::asio::ip::tcp::socket& socket, const boost::asio::const_buffer* parts, size_t count,
               boost::system::error_code& ec) {
#if defined(__linux__)
  // On the stack, so a send allocates nothing; this fixed size is the reason for the limit on
  // `count`.
  iovec vectors[kSendParts];
  for (size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<void*>(parts[i].data());
    vectors[i].iov_len = parts[i].size();
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the process.
    const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    return 0;
  }
#else
  std::vector<boost::asio::const_buffer> buffers(parts, parts + count);
  return socket.write_some(buffers, ec);  // the socket is non-blocking (callsNeverWait)
#endif
}

void raiseOpenFileLimit(uint64_t wanted) {
#if !defined(_WIN32)
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  // An unprivileged process cannot pass the hard limit: wanted 10000 with a hard limit of 4096
  // gives 4096.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
#else
  (void)wanted;  // Windows has no such per-process limit on sockets
#endif
}

bool shareListeningSocket(boost::asio::ip::tcp::acceptor& listening, boost::asio::ip::tcp::acceptor& copy) {
#if defined(__linux__)
  // A descriptor of its own lets each acceptor close independently, and CLOEXEC keeps it out of
  // programs started later.
  const int fd = ::fcntl(listening.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  boost::system::error_code ec;
  copy.assign(listening.local_endpoint(ec).protocol(), fd, ec);
  // After a failed assign `copy` does not own the descriptor, so it is closed here or it would
  // leak.
  if (ec) ::close(fd);
  return !ec;
#else
  (void)listening;
  (void)copy;
  return false;
#endif
}

}  // namespace vendas
