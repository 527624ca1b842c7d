#include "host/SocketSystem.h"

#include <cstdint>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif
#if !defined(_WIN32)
#include <sys/resource.h>

#include <algorithm>
#endif

namespace vendas {

uint64_t unacknowledgedBytes(boost::asio::ip::tcp::socket& socket) {
#if defined(__linux__)
  int queued = 0;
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

void raiseOpenFileLimit(uint64_t wanted) {
#if !defined(_WIN32)
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
#else
  (void)wanted;  // Windows has no such per-process limit on sockets
#endif
}

bool shareListeningSocket(boost::asio::ip::tcp::acceptor& listening, boost::asio::ip::tcp::acceptor& copy) {
#if defined(__linux__)
  const int fd = ::fcntl(listening.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  boost::system::error_code ec;
  copy.assign(listening.local_endpoint(ec).protocol(), fd, ec);
  if (ec) ::close(fd);
  return !ec;
#else
  (void)listening;
  (void)copy;
  return false;
#endif
}

}  // namespace vendas
