// The raw test client over BSD sockets or Winsock: the two differ only in their
// headers, how a socket is closed, how a time-out is given, the name of
// poll, and Winsock's start-up; those differences are this block.
#include "support/RawSocket.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

namespace {
using Handle = SOCKET;
constexpr int kSendFlags = 0;  // Windows has no SIGPIPE
void startSockets() {
  // Winsock refuses other calls until WSAStartup has run; the flag runs it once per process, even
  // when several threads open sockets.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}
void closeHandle(Handle h) { ::closesocket(h); }
void setTimeouts(Handle h, int seconds) {
  const DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(h, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(h, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
int pollOne(Handle h, int ms) {
  WSAPOLLFD p{h, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
}
}  // namespace

#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
using Handle = int;
constexpr int kSendFlags = MSG_NOSIGNAL;
void startSockets() {}
void closeHandle(Handle h) { ::close(h); }
void setTimeouts(Handle h, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(h, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(h, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
int pollOne(Handle h, int ms) {
  // A hang-up or error is reported without being asked for, so a closed peer also makes the result
  // positive.
  pollfd p{h, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
}  // namespace
#endif

namespace testsupport {

namespace {
Handle handleOf(long long h) { return static_cast<Handle>(h); }
}  // namespace

// A failure at any step leaves connected_ false; a handle already opened stays in handle_ until
// close() or the destructor releases it.
RawSocket::RawSocket(int port, const char* address, const char* from, int timeoutSeconds) {
  startSockets();
  const bool v6 = std::strchr(address, ':') != nullptr;
  const Handle h = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  handle_ = static_cast<long long>(h);  // INVALID_SOCKET and -1 both read as -1
  if (handle_ < 0) return;
  setTimeouts(h, timeoutSeconds);
  if (from) {
    // The port stays 0, so the system picks a free one.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    if (::bind(h, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return;
  }
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    rc = ::connect(h, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    rc = ::connect(h, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  connected_ = rc == 0;
}

RawSocket::~RawSocket() { close(); }

bool RawSocket::send(const std::string& bytes) {
  if (handle_ < 0) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take only part of the data and Winsock counts in int, so at most 1 MiB is
    // offered at a time: 2.5 MiB needs at least three rounds.
    const int chunk = static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 20));
    const auto n = ::send(handleOf(handle_), bytes.data() + sent, chunk, kSendFlags);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string RawSocket::readAll() {
  std::string out;
  for (;;) {
    // A closed peer, a time-out and an error each give an empty piece, so the loop ends on any of
    // them and keeps what arrived before.
    const std::string piece = readSome();
    if (piece.empty()) break;
    out += piece;
  }
  return out;
}

bool RawSocket::waitForData(int seconds) { return handle_ >= 0 && pollOne(handleOf(handle_), seconds * 1000) > 0; }

std::string RawSocket::readUpTo(size_t limit) {
  if (handle_ < 0) return {};
  std::string out(limit, '\0');
  const auto n = ::recv(handleOf(handle_), out.data(), static_cast<int>(limit), 0);
  // recv gives 0 at the end and a negative value on failure; both become an empty string.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void RawSocket::close() {
  if (handle_ >= 0) closeHandle(handleOf(handle_));
  // Without the reset, the destructor would close the handle again after an explicit close(), and
  // the system may have given that number to another socket by then.
  handle_ = -1;
}

}  // namespace testsupport
