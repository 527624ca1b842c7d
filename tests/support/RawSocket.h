// A raw TCP client for the listener's tests: what a test sends is exactly what
// goes on the wire, and it reads what the server answered. Builds on POSIX and on
// Windows (Winsock); the differences live in RawSocket.cpp alone.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

class RawSocket {
 public:
  // Connects to `address` (IPv4 or IPv6 text) at `port`, from the IPv4 address
  // `from` when given (127.0.0.2 and others of 127/8 stand for distinct clients).
  // Reads, and sends the server does not take, give up after `timeoutSeconds`: a
  // safety net against a hung test, not an expectation. connected() says whether it worked.
  explicit RawSocket(int port, const char* address = "127.0.0.1", const char* from = nullptr,
                     int timeoutSeconds = 10);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  // Sends all of `bytes` (a peer that closed gives an error, never a signal);
  // false when the system refused part of them.
  bool send(const std::string& bytes);
  // Everything until the server closes the connection (or the safety net).
  std::string readAll();
  // Waits at most `seconds` until something can be read (or the peer closed).
  bool waitForData(int seconds);
  // One read of at most `limit` bytes; "" at the end or on an error.
  std::string readUpTo(size_t limit);
  // One read: what has arrived so far.
  std::string readSome() { return readUpTo(65536); }
  // Closes at once; later calls fail quietly.
  void close();

 private:
  // The system's socket handle (SOCKET on Windows, a file descriptor elsewhere).
  long long handle_ = -1;
  bool connected_ = false;
};

}  // namespace testsupport
