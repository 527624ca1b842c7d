// The only translation unit that includes Boost.Beast and Boost.Asio.
#include "host/HttpListener.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "data/Settings.h"
#include "host/Log.h"
#include "host/RequestLog.h"
#include "service/wire/JsonText.h"

namespace vendas {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Request line plus headers; longer ones are refused with 414 / 431.
constexpr size_t kHeaderLimit = 64 * 1024;
// After the answer, unread request bytes are drained for at most this long so the
// client receives the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr size_t kLingerBytes = 1 << 20;
// While the send buffer is full, how often a write checks what the peer acknowledged.
constexpr long long kProgressCheckMs = 250;
// One client address may hold at most this fraction of the body budget.
constexpr uint64_t kClientBodyShare = 4;
// A body of unannounced length (chunked) reserves budget in steps of this size.
constexpr uint64_t kBodyReserveStep = 1 << 20;

struct State;

// The part of the body budget one request holds, returned when it ends.
class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { release(); }
  void bind(State& state, const std::string& key) {
    state_ = &state;
    key_ = key;
  }
  // Makes sure `bytes` are reserved, taking at least `step` more at a time; the
  // refusal's message when the budget has no room.
  const char* cover(uint64_t bytes, uint64_t step);
  const char* refusal() const { return refusal_; }
  void release();

 private:
  State* state_ = nullptr;
  std::string key_;
  uint64_t bytes_ = 0;
  const char* refusal_ = nullptr;
};

//------------------------------------------------------------------------------
// Shared state: outlives the listener object while connection threads run.

struct State {
  HttpListener::Handler handler;
  ListenerOptions options;
  std::atomic<bool> stopping{false};
  std::mutex mutex;               // guards openSockets; taken to signal `drained`
  std::condition_variable drained;
  std::set<int> openSockets;      // client sockets, shut down by deactivate
  std::atomic<int> connections{0};
  std::mutex addressMutex;        // guards perAddress
  std::unordered_map<std::string, int> perAddress;  // open connections by clientKey
  std::mutex logMutex;
  std::mutex bodyMutex;           // guards bodyBytes and bodyBytesByClient
  uint64_t bodyBytes = 0;         // request body bytes reserved by requests being read or handled
  std::unordered_map<std::string, uint64_t> bodyBytesByClient;

  // Reserves `bytes` more of the body budget for that client ("": not capped per
  // client); nullptr when reserved, otherwise the refusal's message (nothing reserved).
  const char* reserveBody(const std::string& key, uint64_t bytes) {
    std::lock_guard lock(bodyMutex);
    const uint64_t total = options.maxBodyBytesInFlight;
    if (bodyBytes + bytes > total) return "Too many request bodies in progress: try again later";
    if (!key.empty()) {
      uint64_t& mine = bodyBytesByClient[key];
      if (mine + bytes > total / kClientBodyShare) {
        if (mine == 0) bodyBytesByClient.erase(key);
        return "Too many request bodies in progress from this address: try again later";
      }
      mine += bytes;
    }
    bodyBytes += bytes;
    return nullptr;
  }
  void releaseBody(const std::string& key, uint64_t bytes) {
    std::lock_guard lock(bodyMutex);
    bodyBytes -= std::min(bodyBytes, bytes);
    if (key.empty()) return;
    const auto it = bodyBytesByClient.find(key);
    if (it == bodyBytesByClient.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) bodyBytesByClient.erase(it);
  }

  // Counts a connection of that client; false (counting nothing) when the client
  // already has its share.
  bool admit(const std::string& key) {
    std::lock_guard lock(addressMutex);
    int& count = perAddress[key];
    if (count >= options.maxConnectionsPerAddress) {
      if (count == 0) perAddress.erase(key);
      return false;
    }
    ++count;
    return true;
  }
  void release(const std::string& key) {
    std::lock_guard lock(addressMutex);
    const auto it = perAddress.find(key);
    if (it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
  }

  void log(const std::string& line) {
    if (options.log) {
      options.log(line);
      return;
    }
    std::lock_guard lock(logMutex);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
};

const char* BodyReservation::cover(uint64_t bytes, uint64_t step) {
  if (!state_ || bytes <= bytes_) return nullptr;
  const uint64_t more = std::max(bytes - bytes_, step);
  refusal_ = state_->reserveBody(key_, more);
  if (!refusal_) bytes_ += more;
  return refusal_;
}

void BodyReservation::release() {
  if (state_ && bytes_ > 0) state_->releaseBody(key_, bytes_);
  bytes_ = 0;
}

//------------------------------------------------------------------------------
// A blocking socket stream with time limits, for Beast's synchronous algorithms.
// Every wait is bounded by the idle time, by an absolute deadline when set, and by
// the rate floor when set: the bytes moved since `start` must keep up with
// `bytesPerSecond` after `graceMs`, so a trickle cannot hold the connection.
// Bytes written count as moved only once the peer has acknowledged them: the
// kernel takes megabytes into its send buffer at once and reports the socket
// writable again only after a good part of it has drained, so a reader slower than
// that buffer per idle time still progresses while no write is possible.

class PollStream {
 public:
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

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      // What has arrived is read at once; the wait (and its time limits) only when nothing has.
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
  // response leaves as few packets as possible.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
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
    // Sent at once while the socket takes it; the wait only when it is full.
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
  std::optional<Clock::time_point> currentDeadline() const {
    std::optional<Clock::time_point> at = deadline_;
    if (rate_ > 0) {
      const uint64_t queued = std::min<uint64_t>(unacknowledged(), moved_);
      const auto floor = rateStart_ + std::chrono::milliseconds(graceMs_) +
                         std::chrono::milliseconds((moved_ - queued) * 1000 / static_cast<uint64_t>(rate_));
      if (!at || floor < *at) at = floor;
    }
    return at;
  }

  // True, with timed_out, when the deadline has passed.
  bool expired(error_code& ec) const {
    const auto deadline = currentDeadline();
    if (!deadline || Clock::now() < *deadline) return false;
    ec = net::error::timed_out;
    return true;
  }

  // The bytes written that the peer has not acknowledged yet (sent or not).
  uint64_t unacknowledged() const {
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<uint64_t>(queued);
  }

  // Waits until the socket is ready for `events`; false with timed_out otherwise.
  // The idle time runs from the last progress: for reading, from the start of the
  // wait; for writing, from the last time the peer acknowledged bytes, checked
  // every kProgressCheckMs while the send buffer is full.
  bool wait(short events, error_code& ec) {
    const bool writing = (events & POLLOUT) != 0;
    auto lastProgress = Clock::now();
    uint64_t lastQueued = writing ? unacknowledged() : 0;
    for (;;) {
      if (writing) {
        const uint64_t queued = unacknowledged();
        if (queued < lastQueued) lastProgress = Clock::now();
        lastQueued = queued;
      }
      long long timeout = idleMs_ - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress).count();
      if (timeout <= 0) {
        ec = net::error::timed_out;
        return false;
      }
      if (writing) timeout = std::min<long long>(timeout, kProgressCheckMs);
      if (const auto deadline = currentDeadline()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          ec = net::error::timed_out;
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
        ec = net::error::timed_out;
        return false;
      }
      return true;  // ready, or hung up / failed: the call itself reports which
    }
  }

  int fd_;
  int idleMs_;
  std::optional<Clock::time_point> deadline_;
  int rate_ = 0;
  int graceMs_ = 0;
  Clock::time_point rateStart_{};
  uint64_t moved_ = 0;
};

//------------------------------------------------------------------------------
// Small helpers

bool isHttpError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

// Reason phrases and header values never carry control characters or non-ASCII bytes.
std::string headerSafe(std::string_view text, size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7F) ? '?' : c;
  }
  return out;
}

HttpResponse statusOnly(int status) {
  HttpResponse response;
  response.status = status;
  return response;
}

HttpResponse jsonError(int status, const std::string& message) {
  HttpResponse response;
  response.status = status;
  response.contentType = "application/json";
  response.body = "{\"error\":";
  appendJsonString(response.body, message);
  response.body += '}';
  return response;
}

// 414 when the request line alone is over the limit, 431 when the headers are.
HttpResponse headerTooLarge(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view received(static_cast<const char*>(data.data()), data.size());
  return statusOnly(received.find('\n') == std::string_view::npos ? 414 : 431);
}

// Writes the response; for HEAD only its header. Returns the body bytes written.
size_t writeResponse(PollStream& stream, HttpResponse response, unsigned version, bool headOnly, error_code& ec) {
  finishResponse(response);
  http::response<http::string_body> res{static_cast<http::status>(response.status), version ? version : 11};
  if (!response.reason.empty()) res.reason(headerSafe(response.reason, 1024));
  if (!response.contentType.empty()) res.set(http::field::content_type, headerSafe(response.contentType, 256));
  for (const auto& [name, value] : response.headers) res.set(headerSafe(name, 256), headerSafe(value, 8192));
  res.keep_alive(false);
  res.body() = std::move(response.body);
  res.prepare_payload();
  const size_t bytes = headOnly ? 0 : res.body().size();
  http::response_serializer<http::string_body> serializer{res};
  if (headOnly) http::write_header(stream, serializer, ec);
  else http::write(stream, serializer, ec);
  return ec ? 0 : bytes;
}

//------------------------------------------------------------------------------
// One connection: read one request, answer it, close.

void closeConnection(State& state, int fd, bool linger) {
  {
    std::lock_guard lock(state.mutex);
    state.openSockets.erase(fd);
  }
  ::shutdown(fd, SHUT_WR);
  if (linger && !state.stopping) {
    // Drain what the client still sends until it closes, so it reads the answer.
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

// A request body kept in a string that grows with what arrives, instead of
// reserving the announced length up front: memory follows the bytes received.
// What it keeps is covered by the request's share of the body budget, taken in
// steps as the body grows; beyond the budget the read fails with no_buffer_space.
struct ReceivedBody {
  struct value_type {
    std::string text;
    BodyReservation* reservation = nullptr;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      const size_t incoming = net::buffer_size(buffers);
      if (body_.reservation && body_.reservation->cover(body_.text.size() + incoming, kBodyReserveStep)) {
        ec = net::error::no_buffer_space;
        return 0;
      }
      size_t n = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        const net::const_buffer part = *it;
        body_.text.append(static_cast<const char*>(part.data()), part.size());
        n += part.size();
      }
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// What reading a connection gave: the request to handle, or the answer to give
// without handling (a refusal), or neither (the client left or stayed silent:
// close without answering).
struct Incoming {
  std::optional<HttpRequest> request;
  std::optional<HttpResponse> answer;
  std::string method = "-", target;
  unsigned version = 11;
  bool headOnly = false;
  bool readWhole = false;  // read to its end with nothing after it
  std::unique_ptr<BodyReservation> body = std::make_unique<BodyReservation>();  // the request body's budget
};

HttpResponse timedOut() {
  HttpResponse response = statusOnly(408);
  response.failure = "The request did not arrive in time";
  return response;
}

// Reads one request: its line and headers within the idle time, the whole of it
// within the request time, and all of it at the minimum rate.
Incoming readRequest(State& state, PollStream& stream, const std::string& peer, const std::string& client,
                     int localPort) {
  const ListenerOptions& options = state.options;
  const auto started = Clock::now();
  Incoming in;
  beast::flat_buffer buffer;  // the parser bounds the line and headers
  http::request_parser<ReceivedBody> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(options.maxBodyBytes);
  const auto tooLarge = [&] {
    return jsonError(413, "Request body too large: the limit is " + std::to_string(options.maxBodyBytes) + " bytes");
  };

  stream.setRateFloor(options.minBytesPerSecond, options.rateGraceMs);
  stream.setDeadline(started + std::chrono::milliseconds(std::min(options.idleTimeoutMs, options.requestTimeoutMs)));
  error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) in.answer = headerTooLarge(buffer);
    else if (ec == http::error::body_limit) in.answer = tooLarge();
    else if (isHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
      in.answer = statusOnly(400);
    return in;  // otherwise the client went away or stayed silent
  }
  const auto& header = parser.get();
  in.method = std::string(header.method_string());
  in.target = std::string(header.target());
  in.version = header.version();
  in.headOnly = header.method() == http::verb::head;
  const auto length = parser.content_length();
  if (length && *length > options.maxBodyBytes) {
    in.answer = tooLarge();
    return in;
  }
  // The announced body is reserved whole before it is read (or Continue is sent);
  // a body of unannounced length reserves as it grows.
  in.body->bind(state, client);
  parser.get().body().reservation = in.body.get();
  if (length && *length > 0) {
    if (const char* refusal = in.body->cover(*length, 0)) {
      in.answer = jsonError(503, refusal);
      return in;
    }
  }
  if (beast::iequals(header[http::field::expect], "100-continue")) {
    http::response<http::empty_body> interim{http::status::continue_, in.version};
    http::write(stream, interim, ec);
  }
  stream.setDeadline(started + std::chrono::milliseconds(options.requestTimeoutMs));
  // From here the buffer holds unparsed bytes only (the body is moved out as it is
  // parsed), so its limit bounds a chunk's header line and the chunk trailers.
  beast::flat_buffer rest(std::max(kHeaderLimit, buffer.size()));
  rest.commit(net::buffer_copy(rest.prepare(buffer.size()), buffer.data()));
  if (!ec) http::read(stream, rest, parser, ec);
  if (ec == http::error::body_limit) {
    in.answer = tooLarge();
  } else if (ec == net::error::no_buffer_space && in.body->refusal()) {
    in.answer = jsonError(503, in.body->refusal());
  } else if (ec == http::error::buffer_overflow) {
    in.answer = statusOnly(431);
    in.answer->failure = "Chunk trailers over " + std::to_string(kHeaderLimit) + " bytes";
  } else if (ec == net::error::timed_out) {
    in.answer = timedOut();
  } else if (ec) {
    if (isHttpError(ec) && ec != http::error::partial_message && ec != http::error::end_of_stream)
      in.answer = statusOnly(400);
  } else {
    in.readWhole = rest.size() == 0;
    auto message = parser.release();
    HttpRequest& request = in.request.emplace();
    request.method = in.method;
    request.target = in.target;
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = std::move(message.body().text);
    request.remoteAddress = peer;
    request.client = client;
    request.localPort = localPort;
  }
  return in;
}

// The handler's answer; an error that escapes it is answered 500 with its text.
HttpResponse handle(const State& state, const HttpRequest& request) {
  try {
    return state.handler(request);
  } catch (const std::exception& e) {
    HttpResponse response = statusOnly(500);
    response.contentType = "text/plain; charset=utf-8";
    response.body = e.what();
    response.failure = e.what();
    return response;
  } catch (...) {
    return statusOnly(500);
  }
}

// Serves one connection: read the request (or an early answer), handle it, write
// the answer, log it, close.
void serveConnection(const std::shared_ptr<State>& state, int fd, const std::string& peer, const std::string& client,
                     int localPort) {
  const auto started = Clock::now();
  PollStream stream(fd, state->options.idleTimeoutMs);
  Incoming in = readRequest(*state, stream, peer, client, localPort);
  if (in.request) {
    in.answer = handle(*state, *in.request);
    // The body has served its purpose: its memory and its budget go back now,
    // not after the answer has been read.
    in.request.reset();
  }
  in.body->release();

  if (in.answer) {
    const int status = in.answer->status;
    // The answer is read at the minimum rate too, so a client that never reads
    // cannot hold the connection and the answer's memory.
    stream.setDeadline(std::nullopt);
    stream.setRateFloor(state->options.minBytesPerSecond, state->options.rateGraceMs);
    error_code writeError;
    const size_t bytes = writeResponse(stream, std::move(*in.answer), in.version, in.headOnly, writeError);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    state->log(requestlog::requestLine(peer, in.method, in.target, status, ms, bytes, !writeError));
  }
  // Lingering is for a client that may still be sending: after a request read whole
  // with nothing more arrived, closing at once resets nothing and spares the
  // thread a wait for the client's close.
  bool linger = in.answer.has_value();
  if (linger && in.readWhole) {
    char probe;
    const ssize_t n = ::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) linger = false;
  }
  closeConnection(*state, fd, linger);
}

// One listening socket and the threads that accept on it.
struct Binding {
  int fd = -1;
  int localPort = 0;
  std::atomic<int> accepting{0};  // threads in (or about to enter) accept4
};

// How long a thread waits in accept4 for a connection before it ends, when
// another thread is still accepting on the same socket.
constexpr int kThreadIdleSeconds = 10;

void acceptThread(std::shared_ptr<State> state, std::shared_ptr<Binding> binding);

// Starts one more accepting thread; false when the system has no thread to give.
bool addAcceptThread(const std::shared_ptr<State>& state, const std::shared_ptr<Binding>& binding) {
  try {
    std::thread(acceptThread, state, binding).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The 33rd and later connection beyond the limit: refused at once with the web
// module pool's own answer. What the client already sent is read first (without
// waiting) so the close does not reset the connection before the answer is read.
void refuseBusy(int fd) {
  static const char kBusy[] =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 74\r\nConnection: close\r\n\r\n"
      "Maximum number of concurrent connections exceeded.  Please try again later";
  char scratch[16384];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  (void)::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// Serves one accepted connection on this thread, which owns the socket until the
// close. A connection beyond the limit, or beyond its client's share of it, is
// refused with the pool's answer.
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
  if (!key.empty() && !state->admit(key)) {
    state->connections.fetch_sub(1);
    refuseBusy(fd);
    return;
  }
  bool registered;
  {
    // Registered for deactivate to shut down, unless the listener is already
    // stopping (it has shut down the sockets it knew of, or is about to).
    std::lock_guard lock(state->mutex);
    registered = !state->stopping;
    if (registered) state->openSockets.insert(fd);
  }
  if (!registered) {
    ::close(fd);
  } else {
    try {
      serveConnection(state, fd, peer, key, localPort);
    } catch (...) {
      closeConnection(*state, fd, false);
    }
  }
  if (!key.empty()) state->release(key);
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

// An accepting thread: takes the next connection straight from the listening
// socket (the kernel wakes one waiting thread per connection) and serves it
// itself, so no connection is handed from one thread to another. Before serving,
// it starts more accepting threads when it was the last one, so the socket
// always has a thread waiting; a thread that waited kThreadIdleSeconds with no
// connection ends while another one still waits.
void acceptThread(std::shared_ptr<State> state, std::shared_ptr<Binding> binding) {
  for (;;) {
    binding->accepting.fetch_add(1);
    // The listening socket is closed only after `accepting` drops to zero with
    // `stopping` set, so this accept4 never runs on a closed (or reused) descriptor.
    if (state->stopping) {
      binding->accepting.fetch_sub(1);
      break;
    }
    tcp::endpoint peerEndpoint;
    socklen_t length = static_cast<socklen_t>(peerEndpoint.capacity());
    const int fd = ::accept4(binding->fd, peerEndpoint.data(), &length, SOCK_CLOEXEC);
    const int error = errno;
    const int othersAccepting = binding->accepting.fetch_sub(1) - 1;
    if (state->stopping) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK) {  // the idle time passed
        if (othersAccepting > 0) break;
        continue;
      }
      if (error == EBADF || error == ENOTSOCK) break;
      if (error != EINTR && error != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // e.g. out of file descriptors
      continue;
    }
    // The last accepting thread starts two: a burst of connections then gets its
    // threads in a few steps instead of one new thread at a time.
    if (othersAccepting == 0 && addAcceptThread(state, binding)) addAcceptThread(state, binding);
    std::string peer = "-";
    try {
      peerEndpoint.resize(length);
      peer = peerEndpoint.address().to_string();
    } catch (const std::exception&) {
    }
    const int noDelay = 1;  // answers leave at once; the connection then closes
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    serveAccepted(state, fd, std::move(peer), binding->localPort);
  }
}

}  // namespace

//------------------------------------------------------------------------------
// The listener

std::string clientKey(const std::string& address) {
  if (address == "127.0.0.1" || address == "::1") return "";
  error_code ec;
  const net::ip::address parsed = net::ip::make_address(address, ec);
  if (ec || !parsed.is_v6()) return address;
  const net::ip::address_v6 v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
  net::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes).to_string() + "/64";
}

struct HttpListener::Impl {
  Handler handler;
  net::io_context ioc;
  struct Listening {
    std::unique_ptr<tcp::acceptor> acceptor;
    tcp::endpoint endpoint;
    std::shared_ptr<Binding> binding;
  };
  std::vector<Listening> bindings;
  std::shared_ptr<State> state;
  int port = 0;
};

HttpListener::HttpListener(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
}

HttpListener::~HttpListener() { deactivate(); }

ListenerOptions HttpListener::optionsFromSettings(const Settings& settings) {
  ListenerOptions options;
  options.port = settings.port;
  options.maxBodyBytes = settings.maxBodyBytes;
  options.maxBodyBytesInFlight = settings.maxBodyBytesInFlight;
  options.idleTimeoutMs = settings.idleTimeoutMs > 0 ? settings.idleTimeoutMs : 30'000;
  options.maxConnections = settings.maxConnections;
  options.maxConnectionsPerAddress = settings.maxConnectionsPerAddress;
  options.minBytesPerSecond = settings.minRequestRate;
  options.requestTimeoutMs = settings.requestTimeoutMs;
  return options;
}

bool HttpListener::active() const { return impl_->state != nullptr; }

int HttpListener::port() const { return impl_->port; }

void HttpListener::activate(const ListenerOptions& options) {
  if (active()) return;
  auto state = std::make_shared<State>();
  state->handler = impl_->handler;
  state->options = options;
  if (state->options.idleTimeoutMs <= 0) state->options.idleTimeoutMs = 30'000;

  std::vector<std::pair<net::ip::address, bool>> addresses;  // address, required
  if (options.addresses.empty()) {
    addresses.emplace_back(net::ip::address_v4::any(), true);
    addresses.emplace_back(net::ip::address_v6::any(), false);  // only where the system has IPv6
  } else {
    for (const std::string& text : options.addresses) {
      error_code ec;
      const auto address = net::ip::make_address(text, ec);
      if (ec) throw std::runtime_error("Invalid listen address " + text);
      addresses.emplace_back(address, true);
    }
  }

  int port = options.port;
  std::vector<Impl::Listening> bindings;
  for (const auto& [address, required] : addresses) {
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto acceptor = std::make_unique<tcp::acceptor>(impl_->ioc);
    error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (ec) {
      if (!required) continue;
      throw std::runtime_error("Cannot listen on port " + std::to_string(port) + ": " + ec.message());
    }
    acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (address.is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
    acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      if (!required && (ec == net::error::address_family_not_supported || ec == boost::system::errc::address_not_available))
        continue;
      throw std::runtime_error("Cannot listen on port " + std::to_string(port) + ": " + ec.message());
    }
    const tcp::endpoint bound = acceptor->local_endpoint(ec);
    if (port == 0 && !ec) port = bound.port();
    // accept4 returns EAGAIN after this long without a connection, so that idle
    // accepting threads can end.
    const timeval idle{kThreadIdleSeconds, 0};
    ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    bindings.push_back({std::move(acceptor), ec ? endpoint : bound, std::make_shared<Binding>()});
  }
  if (bindings.empty()) throw std::runtime_error("Cannot listen on port " + std::to_string(port));

  impl_->state = state;
  impl_->port = port;
  impl_->bindings = std::move(bindings);
  for (auto& listening : impl_->bindings) {
    listening.binding->fd = listening.acceptor->native_handle();
    listening.binding->localPort = port;
    if (!addAcceptThread(state, listening.binding)) {
      deactivate();
      throw std::runtime_error("Cannot listen on port " + std::to_string(port) + ": no thread available");
    }
  }
}

// Threads blocked in accept4 are woken by shutting the listening sockets down
// (accept4 then fails at once); each socket is closed once no thread can enter
// accept4 on it any more.
void HttpListener::deactivate() {
  if (!active()) return;
  const std::shared_ptr<State> state = impl_->state;
  state->stopping = true;
  for (auto& listening : impl_->bindings) {
    const int fd = listening.acceptor->native_handle();
    ::shutdown(fd, SHUT_RDWR);
    for (int i = 0; listening.binding->accepting.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (i % 100 == 99) ::shutdown(fd, SHUT_RDWR);
    }
    error_code ec;
    listening.acceptor->close(ec);
  }
  impl_->bindings.clear();

  std::unique_lock lock(state->mutex);
  if (state->options.drainWaitMs > 0)
    state->drained.wait_for(lock, std::chrono::milliseconds(state->options.drainWaitMs),
                            [&] { return state->connections == 0; });
  for (int fd : state->openSockets) ::shutdown(fd, SHUT_RDWR);
  state->drained.wait_for(lock, std::chrono::milliseconds(state->options.deactivateWaitMs),
                          [&] { return state->connections == 0; });
  lock.unlock();
  impl_->state.reset();
  impl_->port = 0;
}

}  // namespace vendas
