// One accepted connection, on the thread that accepted it: admitted against the
// connection limits (or refused with the pool's answer), then read the request (or
// an early answer), handle it, write the answer, log it, close. No persistent
// connections: one request per connection.
#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/ListenerInternal.h"
#include "host/RequestLog.h"

namespace vendas::listener {

namespace {

// After the answer, unread request bytes are drained for at most this long so the
// client receives the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr size_t kLingerBytes = 1 << 20;

// Closes the connection, first draining what the client still sends (while it
// does, for at most kLingerTime and kLingerBytes) when `linger` is set.
void closeConnection(State& state, int fd, bool linger) {
  {
    std::lock_guard lock(state.mutex);
    state.openSockets.erase(fd);
  }
  ::shutdown(fd, SHUT_WR);
  if (linger && !state.stopping) {
    const auto until = Clock::now() + kLingerTime;
    size_t drained = 0;
    char scratch[16384];
    while (drained < kLingerBytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}

// Whether the client may still be sending after its answer, so the close should
// linger: not after a request read whole with nothing more arrived (closing at
// once then resets nothing and spares the thread a wait for the client's close).
bool mayStillSend(int fd, const Incoming& in) {
  if (!in.readWhole) return true;
  char probe;
  const ssize_t n = ::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
  return !(n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)));
}

// The handler's answer; an error that escapes it is answered 500 with its text.
HttpResponse handle(const State& state, const HttpRequest& request) {
  try {
    return state.handler(request);
  } catch (const std::exception& e) {
    return failedResponse(e.what());
  } catch (...) {
    HttpResponse response;
    response.status = 500;
    return response;
  }
}

// Serves one connection: read the request (or an early answer), handle it, write
// the answer, log it, close.
void serveConnection(State& state, int fd, const Peer& peer) {
  const auto started = Clock::now();
  PollStream stream(fd, state.options.idleTimeoutMs);
  Incoming in = readRequest(state, stream, peer);
  if (in.request) in.answer = handle(state, *in.request);
  in.dropRequest();  // its memory and body budget go back now, not once the answer is read
  if (!in.answer) return closeConnection(state, fd, false);  // the client left or stayed silent

  // The answer is read at the minimum rate too, so a client that never reads
  // cannot hold the connection and the answer's memory.
  stream.setDeadline(std::nullopt);
  stream.setRateFloor(state.options.minBytesPerSecond, state.options.rateGraceMs);
  const int status = in.answer->status;
  boost::system::error_code writeError;
  const size_t bytes = writeResponse(stream, std::move(*in.answer), in.version, in.headOnly, writeError);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  state.log(requestlog::requestLine(peer.address, in.method, in.target, status, ms, bytes, !writeError));
  closeConnection(state, fd, mayStillSend(fd, in));
}

// The pool's answer (kPoolBusyMessage), ready to send as it is.
const std::string& busyAnswer() {
  static const std::string answer = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                    "Content-Length: " + std::to_string(std::strlen(kPoolBusyMessage)) +
                                    "\r\nConnection: close\r\n\r\n" + kPoolBusyMessage;
  return answer;
}

// A connection beyond the limit (or its client's share) is refused at once with
// the web module pool's own answer. What the client already sent is read first
// (without waiting) so the close does not reset the connection before the answer
// is read.
void refuseBusy(int fd) {
  const std::string& answer = busyAnswer();
  char scratch[16384];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

State::State(HttpListener::Handler handler, const ListenerOptions& options)
    : handler(std::move(handler)),
      options(options),
      connectionsByClient(options.maxConnectionsPerAddress),
      bodies(options.maxBodyBytesInFlight) {
  if (this->options.idleTimeoutMs <= 0) this->options.idleTimeoutMs = ListenerOptions{}.idleTimeoutMs;
}

// A connection counted for no client (key "") takes no lock: most connections
// come through a local proxy or are not capped at all.
bool State::admit(const std::string& key) {
  if (key.empty()) return true;
  std::lock_guard lock(addressMutex);
  return connectionsByClient.take(key, 1);
}

void State::release(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lock(addressMutex);
  connectionsByClient.give(key, 1);
}

void State::log(const std::string& line) {
  if (options.log) {
    options.log(line);
    return;
  }
  std::lock_guard lock(logMutex);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// A connection beyond the limit, or beyond its client's share of it, is refused
// with the pool's answer; one admitted is registered for deactivate to shut down,
// served, and counted out.
void serveAccepted(const std::shared_ptr<State>& state, int fd, std::string peer, int localPort) {
  if (state->connections.fetch_add(1) >= state->options.maxConnections) {
    state->connections.fetch_sub(1);
    refuseBusy(fd);
    return;
  }
  // With a share as large as the whole, no client is capped (a balancer on another
  // machine, the only peer, caps its own clients).
  const bool capped = state->options.maxConnectionsPerAddress < state->options.maxConnections;
  const std::string key = capped ? clientKey(peer) : std::string();
  if (!state->admit(key)) {
    state->connections.fetch_sub(1);
    refuseBusy(fd);
    return;
  }
  bool registered;
  {
    // Not registered when the listener is already stopping (it has shut down the
    // sockets it knew of, or is about to).
    std::lock_guard lock(state->mutex);
    registered = !state->stopping;
    if (registered) state->openSockets.insert(fd);
  }
  if (!registered) {
    ::close(fd);
  } else {
    try {
      serveConnection(*state, fd, Peer{std::move(peer), key, localPort});
    } catch (...) {
      closeConnection(*state, fd, false);
    }
  }
  state->release(key);
  if (state->connections.fetch_sub(1) == 1) {
    {
      std::lock_guard lock(state->mutex);
      state->drained.notify_all();
    }
#if defined(__GLIBC__)
    // The server has nothing to do: the memory that the requests freed goes back
    // to the system instead of staying in every thread's allocator pool.
    malloc_trim(0);
#endif
  }
}

}  // namespace vendas::listener
