// One HTTP exchange per connection, on the event loop: admitted against the connection caps (or
// refused with the pool's answer), then it reads one request (or finds the early
// answer that refuses it), finds room for the reply in the memory budget, has the
// call run on the call pool, writes the answer, logs it and closes. No persistent
// connections: one request per connection. The only file that includes Beast:
// its parser turns the bytes of HTTP/1.1 into a plain HttpRequest and its
// serializer a plain HttpResponse into bytes.
//
// Every handler of a connection runs on the connection's executor (its event
// loop's thread, or a strand of its own); once the connection has to wait (for
// bytes, for room, for its peer to take the answer) a ticking timer watches the
// limits (the time for the headers, the whole request and the linger, the idle
// time, the rate floor) and retries a call that waits for memory. A request that
// arrives whole with its connection and whose answer goes out in one write never
// needs it.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/BlockPool.h"
#include "host/ListenerInternal.h"
#include "host/RateWindow.h"
#include "host/RequestLog.h"
#include "host/SocketSystem.h"
#include "service/CallMemory.h"
#include "service/wire/ReusedBuffer.h"
#include "service/wire/JsonText.h"

namespace vendas::listener {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Request line plus headers; longer ones are refused with 414 / 431. Also the most
// a chunk's header line and the chunk trailers may take.
constexpr size_t kHeaderLimit = 64 * 1024;
// The most one read takes from the socket.
constexpr size_t kReadChunk = 64 * 1024;
// Reads in a row before the connection lets the others of its thread run.
constexpr int kReadsPerTurn = 16;
// After the answer, unread request bytes are drained for at most this long so the
// client receives the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr size_t kLingerBytes = 1 << 20;
// The room a reply needs at least, and what its status line and headers take.
constexpr uint64_t kMinReplyRoom = 64 * 1024;
constexpr uint64_t kReplyHeadRoom = 4 * 1024;
// A reply of text escapes each character of its request body into at most this
// many bytes.
constexpr uint64_t kReplyPerBodyByte = 3;

//------------------------------------------------------------------------------
// Early answers

bool isHttpError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

HttpResponse statusOnly(int status, Failure failure = {}) {
  HttpResponse response;
  response.status = status;
  response.failure = std::move(failure);
  return response;
}

// The client reads `message`; the log reads `failure`, which never holds client text.
HttpResponse jsonError(int status, const std::string& message, Failure failure) {
  HttpResponse response;
  response.status = status;
  response.contentType = "application/json";
  response.body = writeErrorReply(message);
  response.failure = std::move(failure);
  return response;
}

// 503 for memory the budget (or the client's share of it) did not have.
HttpResponse noRoom(const char* refusal) {
  return jsonError(503, refusal ? refusal : "Too many requests in progress: try again later",
                   Failure(Failure::Kind::refused, "no room in the memory budget"));
}

HttpResponse bodyTooLarge(uint64_t limit) {
  return jsonError(413, "Request body too large: the limit is " + std::to_string(limit) + " bytes",
                   Failure(Failure::Kind::refused, "request body over the limit"));
}

// Only the chunked transfer coding is implemented: a request whose codings do not
// end with chunked has no way to delimit its body (400); one that names any other
// coding, or chunked twice, would be handled with a body still encoded (501).
// Codings are case-insensitive, listed in one field or several, and may carry
// parameters and empty list elements.
std::optional<HttpResponse> transferCodingRefusal(const http::fields& fields) {
  const auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  if (first == last) return std::nullopt;
  std::vector<std::string> codings;
  for (auto field = first; field != last; ++field) {
    const std::string_view value(field->value().data(), field->value().size());
    size_t start = 0;
    while (start <= value.size()) {
      size_t end = value.find(',', start);
      if (end == std::string_view::npos) end = value.size();
      std::string_view coding = value.substr(start, end - start);
      coding = coding.substr(0, coding.find(';'));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) codings.emplace_back(coding);
      start = end + 1;
    }
  }
  if (codings.empty() || !beast::iequals(codings.back(), "chunked"))
    return jsonError(400, "Transfer-Encoding must end with chunked",
                     Failure(Failure::Kind::request, "transfer codings that do not end with chunked"));
  if (codings.size() > 1)
    return jsonError(501, "Only the chunked transfer coding is implemented",
                     Failure(Failure::Kind::refused, "a transfer coding other than chunked"));
  return std::nullopt;
}

// HTTP/1.1 names the host it asks in exactly one Host field; a request with none
// or several is malformed (a proxy and this server could read it as meant for
// different hosts).
std::optional<HttpResponse> hostRefusal(const http::fields& fields, unsigned version) {
  if (version < 11) return std::nullopt;
  const auto [first, last] = fields.equal_range(http::field::host);
  if (std::distance(first, last) == 1) return std::nullopt;
  return jsonError(400, "A request of HTTP version 1.1 must carry exactly one Host header",
                   Failure(Failure::Kind::request, "HTTP/1.1 without exactly one Host"));
}

// Reason phrases and header values never carry control characters or non-ASCII bytes.
std::string headerSafe(std::string_view text, size_t limit) {
  text = text.substr(0, limit);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7F) ? '?' : c;
  }
  return out;
}

// Whether a line in `bytes` ends in LF without the CR before it.
bool hasBareLineFeed(net::const_buffer bytes) {
  const char* begin = static_cast<const char*>(bytes.data());
  const char* end = begin + bytes.size();
  for (const char* at = begin; (at = static_cast<const char*>(std::memchr(at, '\n', end - at))); ++at)
    if (at == begin || at[-1] != '\r') return true;
  return false;
}

// The pool's answer (kPoolBusyMessage), ready to send as it is.
const std::string& busyAnswer() {
  static const std::string answer = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                    "Content-Length: " + std::to_string(std::strlen(kPoolBusyMessage)) +
                                    "\r\nConnection: close\r\n\r\n" + kPoolBusyMessage;
  return answer;
}

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// The operation a target names, for the reply sizes: its path up to the fourth
// segment (context, protocol, class, method), in lower case, without the query.
std::string routeOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  size_t end = 0;
  for (int segment = 0; segment < 5 && end != std::string_view::npos; ++segment) end = target.find('/', end + 1);
  return toLowerAscii(target.substr(0, std::min<size_t>(end, 160)));
}

// The connection's socket as a stream whose writes take what the system takes
// now, never waiting (sendNow).
struct SendNowStream {
  tcp::socket& socket;

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    std::array<net::const_buffer, kSendParts> parts;
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < parts.size();
         ++it)
      if (const net::const_buffer part = *it; part.size() > 0) parts[count++] = part;
    return sendNow(socket, parts.data(), count, ec);
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

//------------------------------------------------------------------------------
// The request body

// A request body kept in a string that grows with what arrives (doubling, up to
// the announced length), never reserved ahead at the announced length. Its
// capacity is held in the memory budget; beyond the budget the read fails with
// no_buffer_space and the refusal's message.
struct ReceivedBody {
  struct value_type {
    std::string text;
    Reservation* reservation = nullptr;
    uint64_t announced = 0;  // 0: unknown (chunked)
    const char* refusal = nullptr;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::string& text = body_.text;
      const uint64_t needed = text.size() + net::buffer_size(buffers);
      if (needed > text.capacity() && !grow(needed)) {
        ec = net::error::no_buffer_space;
        return 0;
      }
      size_t n = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        const net::const_buffer part = *it;
        text.append(static_cast<const char*>(part.data()), part.size());
        n += part.size();
      }
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    // Room for `needed` bytes: twice the capacity (at least 16 KB, at most the
    // announced length) where the budget has it, else exactly what is needed.
    bool grow(uint64_t needed) {
      std::string& text = body_.text;
      uint64_t want = std::max<uint64_t>({needed, 2 * text.capacity(), 16 * 1024});
      if (body_.announced) want = std::max(needed, std::min(want, body_.announced));
      if (Reservation* held = body_.reservation) {
        const char* refusal = held->cover(want);
        if (refusal && want > needed) refusal = held->cover(want = needed);
        if (refusal) {
          body_.refusal = refusal;
          return false;
        }
      }
      std::string bigger;
      bigger.reserve(want);  // exactly `want`: an empty string has no capacity to double
      bigger.append(text);
      text.swap(bigger);
      return true;
    }

    value_type& body_;
  };
};

using Parser = http::request_parser<ReceivedBody>;

//------------------------------------------------------------------------------
// The reply body

// A reply body: a text, then the pieces of a large reply (HttpResponse). The
// serializer asks for the next buffer only once it has written the one before
// into the socket, so each piece is freed then: a reply's memory goes as it is
// sent, not when the whole reply has been.
struct ReplyBody {
  struct value_type {
    std::string text;
    mutable std::deque<ReusedBuffer> pieces;  // the serializer's writer frees them
    mutable uint64_t freed = 0;               // bytes of the pieces freed so far
  };

  static std::uint64_t size(const value_type& body) {
    std::uint64_t size = body.text.size();
    for (const ReusedBuffer& piece : body.pieces) size += piece.size();
    return size;
  }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(error_code& ec) { ec = {}; }

    // The next buffer to send, and whether more follow; the piece before it has
    // been written whole.
    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      if (!textSent_) {
        textSent_ = true;
        if (!body_.text.empty())
          return std::make_pair(net::const_buffer(body_.text.data(), body_.text.size()), !body_.pieces.empty());
      } else if (pieceSent_) {
        body_.freed += body_.pieces.front().size();
        body_.pieces.pop_front();  // written: back to the cache
      }
      while (!body_.pieces.empty() && body_.pieces.front().size() == 0) body_.pieces.pop_front();
      if (body_.pieces.empty()) return boost::none;
      pieceSent_ = true;
      const ReusedBuffer& piece = body_.pieces.front();
      return std::make_pair(net::const_buffer(piece.data(), piece.size()), body_.pieces.size() > 1);
    }

   private:
    const value_type& body_;
    bool textSent_ = false;
    bool pieceSent_ = false;
  };
};

// What a call builds besides its body (CallMemory.h), counted in the request's
// reservation: that holds the body, and the room found for the reply before the
// call, which what the call builds uses first. Only the call's thread counts;
// a connection closed meanwhile releases the reservation, and what the call
// counts after that goes when the connection does.
class CallMeter : public CallMemory {
 public:
  // `body`: what the reservation holds for the body; `headRoom`: for the reply's
  // status line and headers, so that a reply the call counted never finds its
  // room short once it is made.
  CallMeter(Reservation& held, uint64_t body, uint64_t headRoom)
      : held_(held), base_(body + headRoom), floor_(held.held()) {}

  const char* take(uint64_t bytes) override {
    const char* refusal = held_.cover(base_ + used_ + bytes);
    if (!refusal) used_ += bytes;
    return refusal;
  }

  void give(uint64_t bytes) override {
    used_ -= std::min(used_, bytes);
    held_.shrink(std::max(floor_, base_ + used_));
  }

 private:
  Reservation& held_;
  const uint64_t base_;
  const uint64_t floor_;  // the body and the room found before the call
  uint64_t used_ = 0;
};

}  // namespace

//------------------------------------------------------------------------------
// The connection

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<State> state, tcp::socket socket, std::string peer, std::string key, int localPort,
             uint64_t id)
      : state_(std::move(state)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        peer_(std::move(peer)),
        key_(std::move(key)),
        localPort_(localPort),
        id_(id) {
    const ListenerOptions& options = state_->options;
    int smallest = options.idleTimeoutMs;
    if (options.minBytesPerSecond > 0) smallest = std::min(smallest, options.rateGraceMs);
    tick_ = std::chrono::milliseconds(std::clamp(smallest / 10, 10, 1000));
  }

  ~Connection() {
    state_->release(key_);
    const int left = state_->connections.fetch_sub(1) - 1;
    {
      std::lock_guard lock(state_->mutex);
      state_->open.erase(id_);
      state_->changed.notify_all();
    }
    if (left == 0) state_->trimWhenIdle();
  }

  tcp::socket::executor_type executor() { return socket_.get_executor(); }

  void start() {
    const ListenerOptions& options = state_->options;
    const auto now = Clock::now();
    started_ = now;
    headerDeadline_ = now + std::chrono::milliseconds(std::min(options.idleTimeoutMs, options.requestTimeoutMs));
    requestDeadline_ = now + std::chrono::milliseconds(options.requestTimeoutMs);
    lastProgress_ = now;
    window_.start(now, options.minBytesPerSecond, options.rateGraceMs);
    body_.bind(state_->memory, key_);
    error_code ec;
    if (!callsNeverWait()) socket_.non_blocking(true, ec);
    // The request has often arrived with the connection: read at once (on the
    // connection's executor: here and now when this thread runs it), and wait for
    // the socket only when it has nothing yet.
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->onReadable({}); });
  }

  // Connections that wait for their request, or for room for its reply, end at
  // once; a body already arriving may finish and its call run within the stop's
  // grace, as a call running or an answer being written does; all end when forced.
  void stop(bool force) {
    if (phase_ == Phase::closed) return;
    if (force && phase_ == Phase::writing) {
      // An answer the client has not taken by then is logged as not delivered.
      error_code ec;
      socket_.cancel(ec);
      return finish(false);
    }
    if (force || phase_ == Phase::header || phase_ == Phase::waiting || phase_ == Phase::lingering) return close();
    if (phase_ == Phase::body && !stopping_) {
      stopping_ = true;
      countBusy(true);  // the stop waits for it as for a call
    }
  }

 private:
  enum class Phase { header, body, waiting, calling, writing, lingering, closed };

  //----------------------------------------------------------------------------
  // Reading

  // Waits until the socket has bytes, holding no buffer while it waits.
  void waitReadable() {
    watchLimits();
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) { self->onReadable(ec); });
  }

  void onReadable(error_code ec) {
    if (phase_ != Phase::header && phase_ != Phase::body && phase_ != Phase::lingering) return;
    if (continuing_) return;  // reading resumes once 100 Continue is out
    if (ec) return close();
    // Reads go to the thread's scratch buffer first, so the connection's own buffer
    // grows by what arrived, not by what a read could take. Allocated by the threads
    // that read: an array in thread-local storage would be 64 KB of resident
    // memory in every thread of the program (the call threads and the database
    // engine's too), since each thread's copy is zeroed when the thread starts.
    thread_local const std::unique_ptr<std::array<char, kReadChunk>> scratchOwner =
        std::make_unique<std::array<char, kReadChunk>>();
    std::array<char, kReadChunk>& scratch = *scratchOwner;
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      const size_t n = receiveNow(socket_, net::buffer(scratch), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) return waitReadable();
      if (ec) return close();  // the client left (or reset) in the middle of its request
      if (phase_ == Phase::lingering) {
        lingered_ += n;
        if (lingered_ >= kLingerBytes) return close();
        continue;
      }
      buffer_.commit(net::buffer_copy(buffer_.prepare(n), net::buffer(scratch.data(), n)));
      if (phase_ == Phase::header && !lineEnded_) noteLineEnd(n);
      const auto now = Clock::now();
      window_.add(n, now);
      lastProgress_ = now;
      parse();
      if (phase_ != Phase::header && phase_ != Phase::body) return;
      if (continuing_) return;
    }
    waitReadable();
  }

  // Notes whether the request line ended within the header limit, looking at the
  // last `n` bytes read (the parser may have taken the line already when the
  // headers run over the limit).
  void noteLineEnd(size_t n) {
    const auto data = buffer_.data();
    const std::string_view read(static_cast<const char*>(data.data()) + data.size() - n, n);
    const size_t looked = std::min<size_t>(n, kHeaderLimit - std::min(kHeaderLimit, headBytes_));
    lineEnded_ = read.substr(0, looked).find('\n') != std::string_view::npos;
    headBytes_ += n;
  }

  // Feeds what was read to the parser, up to the end of the request or of what
  // has arrived.
  void parse() {
    if (!parser_) {
      parser_.emplace();
      parser_->header_limit(kHeaderLimit);
      parser_->body_limit(state_->options.maxBodyBytes);
    }
    while (buffer_.size() > 0) {
      error_code ec;
      size_t used;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {  // a field value over what the parser stores
        return answer(statusOnly(431, Failure(Failure::Kind::refused, "a header or chunk trailer field over 64 KB")));
      }
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        // From the body on, the buffer holds a chunk's header line or the trailers.
        if (phase_ == Phase::body && buffer_.size() >= kHeaderLimit)
          return answer(statusOnly(431, Failure(Failure::Kind::refused, "chunk trailers too large")));
        // The parser waits for a CR LF that a line ended with a bare LF will never
        // send: malformed framing, answered now rather than when the client falls
        // silent.
        if (phase_ == Phase::body && parser_->chunked() && hasBareLineFeed(buffer_.data()))
          return answer(statusOnly(400, Failure(Failure::Kind::request, "a chunk line ended by a bare LF")));
        return;
      }
      if (ec) return refuse(ec);
      if (phase_ == Phase::header && parser_->is_header_done() && !onHeader()) return;
      if (parser_->is_done()) return onRequest();
      if (used == 0) return;
    }
  }

  // The answer to what the parser refused: 414 / 431 for a line or headers over the
  // limit (414 when the request line itself did not end within it), 413 for a body over it, 503 when its memory did not fit, 400 for the
  // rest.
  void refuse(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return answer(statusOnly(lineEnded_ ? 431 : 414));
    }
    if (ec == http::error::body_limit) return answer(bodyTooLarge(state_->options.maxBodyBytes));
    if (ec == net::error::no_buffer_space) {
      return answer(noRoom(parser_->get().body().refusal));
    }
    if (isHttpError(ec)) return answer(statusOnly(400));
    close();
  }

  // The headers are in: refuses what they rule out, or prepares for the body.
  // False when reading stops here.
  bool onHeader() {
    const ListenerOptions& options = state_->options;
    auto& header = parser_->get();
    method_ = std::string(header.method_string());
    target_ = std::string(header.target());
    version_ = header.version();
    headOnly_ = header.method() == http::verb::head;
    if (auto refusal = hostRefusal(header, version_)) return answer(std::move(*refusal)), false;
    if (auto refusal = transferCodingRefusal(header)) return answer(std::move(*refusal)), false;
    const auto length = parser_->content_length();
    if (length && *length > options.maxBodyBytes) return answer(bodyTooLarge(options.maxBodyBytes)), false;
    // An announced body that could not fit now is refused before it is sent; it
    // holds nothing until its bytes arrive.
    if (length && *length > 0) {
      Reservation probe;
      probe.bind(state_->memory, key_);
      if (const char* refusal = probe.cover(*length + body_.held())) return answer(noRoom(refusal)), false;
    }
    phase_ = Phase::body;
    auto& body = header.body();
    body.reservation = &body_;
    body.announced = length.value_or(0);
    parser_->eager(true);
    if (beast::iequals(header[http::field::expect], "100-continue") && !parser_->is_done()) {
      continuing_ = true;
      watchLimits();
      net::async_write(socket_, net::buffer(kContinue, sizeof kContinue - 1),
                       [self = shared_from_this()](error_code ec, size_t) {
                         self->continuing_ = false;
                         if (self->phase_ != Phase::body) return;
                         if (ec) return self->close();
                         self->parse();
                         if (self->phase_ == Phase::body) self->waitReadable();
                       });
      return false;
    }
    return true;
  }

  //----------------------------------------------------------------------------
  // The call

  // The request is in whole: it waits for room for its reply, then for a call thread.
  void onRequest() {
    const ListenerOptions& options = state_->options;
    auto message = parser_->release();
    parser_.reset();
    readWhole_ = buffer_.size() == 0;
    buffer_ = beast::flat_buffer();
    HttpRequest& request = request_.emplace();
    request.method = method_;
    request.target = target_;
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = std::move(message.body().text);
    request.remoteAddress = peer_;
    request.client = key_;
    request.localPort = localPort_;
    request.received = Clock::now();

    // Room for the reply: as large as the last one of its operation, or as its
    // body's text escaped, within what the client may hold besides its body.
    route_ = routeOf(target_);
    const uint64_t share = state_->memory.share(key_);
    uint64_t room = std::max({kMinReplyRoom, kReplyPerBodyByte * request.body.size(), state_->replySizes.expected(route_)});
    bodyHeld_ = body_.held();
    room = std::min(room + kReplyHeadRoom, share - std::min(share, bodyHeld_));
    replyRoom_ = bodyHeld_ + room;
    phase_ = Phase::waiting;
    callDeadline_ = Clock::now() + std::chrono::milliseconds(options.callWaitMs);
    tryCall();
  }

  // Runs the call once its reply has room; past the wait, 503.
  void tryCall() {
    const char* refusal = body_.cover(replyRoom_);
    if (refusal) {
      if (Clock::now() >= callDeadline_) return answer(noRoom(refusal));
      return watchLimits();  // the timer tries again
    }
    phase_ = Phase::calling;
    countBusy(true);
    request_->memory = &meter_.emplace(body_, bodyHeld_, kReplyHeadRoom);
    const ListenerOptions& options = state_->options;
    if (options.quickCall && request_->body.size() <= kQuickBodyBytes && options.quickCall(*request_)) {
      std::optional<HttpResponse> response;
      if (state_->calls.runNow(key_, [&] { response = handle(); })) return onAnswer(std::move(*response));
    }
    auto self = shared_from_this();
    state_->calls.submit(
        key_, callDeadline_,
        [self] {
          HttpResponse response = self->handle();
          net::post(self->socket_.get_executor(),
                    [self, response = std::move(response)]() mutable { self->onAnswer(std::move(response)); });
        },
        [self] {
          net::post(self->socket_.get_executor(), [self] { self->onAnswer(failedResponse(kPoolBusyMessage)); });
        });
  }

  // The handler's answer; an error that escapes it is answered 500 with its text.
  HttpResponse handle() {
    try {
      return state_->handler(*request_);
    } catch (const std::exception& e) {
      return failedResponse(e.what());
    } catch (...) {
      return statusOnly(500);
    }
  }

  // The call's answer. A reply larger than the room found before the call takes
  // the rest of its room now; where the client's share (or the budget) has none,
  // the reply is dropped and the client gets 503, so no client holds more than its
  // share however large its replies turn out. The size is noted either way: the
  // next call of the operation finds that room before it runs.
  void onAnswer(HttpResponse response) {
    if (phase_ != Phase::calling) return;
    request_.reset();  // its body goes back now, not once the answer is read
    const uint64_t size = response.bodySize();
    if (size > 0 && response.status < 400) state_->replySizes.note(route_, size);  // not a refusal's size
    if (const char* refusal = body_.cover(size + kReplyHeadRoom)) return answer(noRoom(refusal));
    answer(std::move(response));
  }

  //----------------------------------------------------------------------------
  // Writing

  // Writes the answer (for HEAD only its header) at the rate floor; the reply's
  // memory is held in the budget until the peer has taken it. A call's reply has
  // its room already (onAnswer); an early answer is a short text that fits in the
  // connection's own cost.
  void answer(HttpResponse response) {
    if (phase_ == Phase::closed) return;
    const bool wasReading = phase_ == Phase::header || phase_ == Phase::body;
    if (wasReading) {
      error_code ec;
      socket_.cancel(ec);  // a wait for more request bytes ends
      readWhole_ = false;
    }
    parser_.reset();
    request_.reset();
    buffer_ = beast::flat_buffer();
    if (phase_ != Phase::calling) countBusy(true);
    phase_ = Phase::writing;

    finishResponse(response);
    status_ = response.status;
    reply_ = std::make_unique<http::response<ReplyBody>>(static_cast<http::status>(response.status),
                                                                  version_ ? version_ : 11);
    if (!response.reason.empty()) reply_->reason(headerSafe(response.reason, 1024));
    if (!response.contentType.empty()) reply_->set(http::field::content_type, headerSafe(response.contentType, 256));
    for (const auto& [name, value] : response.headers) reply_->set(headerSafe(name, 256), headerSafe(value, 8192));
    reply_->keep_alive(false);
    reply_->body().text = std::move(response.body);
    reply_->body().pieces = std::move(response.bodyPieces);
    reply_->prepare_payload();
    const uint64_t size = ReplyBody::size(reply_->body());
    bodyBytes_ = headOnly_ ? 0 : size;
    replyHeld_ = size + kReplyHeadRoom;
    body_.shrink(replyHeld_);
    serializer_ = std::make_unique<http::response_serializer<ReplyBody>>(*reply_);
    serializer_->limit(replyWriteLimit());
    if (headOnly_) serializer_->split(true);

    const auto now = Clock::now();
    window_.start(now, state_->options.minBytesPerSecond, state_->options.rateGraceMs);
    lastProgress_ = now;
    written_ = acknowledged_ = 0;
    writeSome();
  }

  // Writes what the socket takes. The first write is tried at once: most answers
  // fit in the socket's send buffer whole and are then done without a wait.
  void writeSome() {
    if (written_ == 0) {
      error_code ec;
      SendNowStream now{socket_};
      const size_t n = http::write_some(now, *serializer_, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return onWritten(ec, n);
    }
    watchLimits();
    writePending_ = true;
    http::async_write_some(socket_, *serializer_,
                           [self = shared_from_this()](error_code ec, size_t n) { self->onWritten(ec, n); });
  }

  void onWritten(error_code ec, size_t n) {
    writePending_ = false;
    if (phase_ != Phase::writing) return dropReply();
    written_ += n;
    if (ec) return finish(false);
    if (headOnly_ ? serializer_->is_header_done() : serializer_->is_done()) return finish(true);
    writeSome();
  }

  // The answer is out (or given up): logs it, gives its memory back, and closes,
  // first draining what the client may still send.
  void finish(bool delivered) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    state_->log(requestlog::requestLine(peer_, method_, target_, status_, ms, delivered ? bodyBytes_ : 0,
                                        delivered));
    dropReply();
    body_.release();
    countBusy(false);
    if (!delivered) return close(true);
    // With nothing left unread, and nothing of the answer left for the peer to
    // take, the close sends the end of the stream as the shutdown would.
    // Otherwise the end goes first, what arrives is drained, and the connection
    // stays until the peer has taken the answer: a byte arriving after the close
    // (a stray line end, a probe) would reset the connection and drop what the
    // system still queued of it.
    error_code ec;
    const size_t pending = socket_.available(ec);
    if (readWhole_ && pending == 0 && unacknowledgedBytes(socket_) == 0) return close();
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    phase_ = Phase::lingering;
    lingerDeadline_ = Clock::now() + kLingerTime;
    lingered_ = 0;
    waitReadable();
  }

  //----------------------------------------------------------------------------
  // Limits and the end

  // Starts the timer that watches the limits, unless it runs already.
  void watchLimits() {
    if (!limitsWatched_ && phase_ != Phase::closed) armTimer();
  }

  void armTimer() {
    limitsWatched_ = true;
    timer_.expires_after(tick_);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->onTick();
    });
  }

  // Checks the limits of the current phase.
  void onTick() {
    if (phase_ == Phase::closed) return;
    const ListenerOptions& options = state_->options;
    const auto now = Clock::now();
    const auto idle = std::chrono::milliseconds(options.idleTimeoutMs);
    if (phase_ == Phase::header || phase_ == Phase::body) {
      // Bytes already waiting in the socket are this server's delay, not the client's.
      error_code ec;
      if (socket_.available(ec) > 0 && !ec) {
        lastProgress_ = now;
        return armTimer();
      }
    }
    switch (phase_) {
      case Phase::header:
        // Headers that do not arrive in time, or trickle, are cut without an answer.
        if (now >= headerDeadline_ || window_.behind(now)) return close();
        break;
      case Phase::body:
        if (now >= requestDeadline_ || now - lastProgress_ >= idle || window_.behind(now))
          return answer(statusOnly(408, Failure(Failure::Kind::refused, "the request did not arrive in time")));
        break;
      case Phase::waiting:
        tryCall();
        break;
      case Phase::writing:
        if (!peerKeepsUp(now)) {
          error_code ec;
          socket_.cancel(ec);
          return finish(false);
        }
        break;
      case Phase::lingering:
        // The answer's last bytes still queued for the peer keep the connection,
        // within the limits of its writing (a reader that stops is cut as then).
        if (unacknowledgedBytes(socket_) > 0) {
          if (!peerKeepsUp(now)) return close(true);
          break;
        }
        if (now >= lingerDeadline_) return close();
        break;
      default:
        break;
    }
    if (phase_ != Phase::closed) armTimer();
  }

  // Counts what the peer has acknowledged of the answer since the last look
  // (bytes count as taken only then: the system accepts megabytes into its send
  // buffer at once); false when it fell behind the rate floor or took nothing
  // for the idle time.
  bool peerKeepsUp(Clock::time_point now) {
    const uint64_t queued = std::min<uint64_t>(unacknowledgedBytes(socket_), written_);
    if (written_ - queued > acknowledged_) {
      window_.add(written_ - queued - acknowledged_, now);
      acknowledged_ = written_ - queued;
      lastProgress_ = now;
      // What the peer has taken of the pieces already freed goes back to its
      // address's share; the rest is held until then (in the pieces, or in the
      // socket's buffer).
      if (reply_) {
        const uint64_t taken = std::min(acknowledged_, reply_->body().freed);
        body_.shrink(replyHeld_ - std::min(replyHeld_ - kReplyHeadRoom, taken));
      }
    }
    return now - lastProgress_ < std::chrono::milliseconds(state_->options.idleTimeoutMs) && !window_.behind(now);
  }

  // Counts the connection among those whose call or answer a stop waits for.
  void countBusy(bool busy) {
    if (busy == countedBusy_) return;
    countedBusy_ = busy;
    if (busy) {
      state_->busy.fetch_add(1);
    } else if (state_->busy.fetch_sub(1) == 1 && state_->stopping) {
      std::lock_guard lock(state_->mutex);
      state_->changed.notify_all();
    }
  }

  // Closes the connection; `abortive` resets it instead (an answer cut short): the
  // system then drops the bytes still queued for the peer, up to a send buffer of
  // megabytes, instead of sending them on after the budget has given them back.
  void close(bool abortive = false) {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    error_code ec;
    if (abortive) socket_.set_option(net::socket_base::linger(true, 0), ec);
    socket_.close(ec);
    if (limitsWatched_) timer_.cancel();
    parser_.reset();
    buffer_ = beast::flat_buffer();
    dropReply();
    body_.release();
    countBusy(false);
  }

  // Frees the reply, unless a write still uses it (its completion frees it then).
  void dropReply() {
    if (writePending_) return;
    serializer_.reset();
    reply_.reset();
  }

  std::shared_ptr<State> state_;
  tcp::socket socket_;
  net::steady_timer timer_;
  std::string peer_;
  std::string key_;
  int localPort_;
  uint64_t id_;
  std::chrono::milliseconds tick_{1000};

  Phase phase_ = Phase::header;
  bool continuing_ = false;  // 100 Continue being written
  bool lineEnded_ = false;   // the request line ended within the header limit
  size_t headBytes_ = 0;     // bytes read while the headers were read
  bool stopping_ = false;    // the listener stops: the body counts as work in progress
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Reservation body_;  // the body as it grows, then the reply
  RateWindow window_;
  Clock::time_point started_, headerDeadline_, requestDeadline_, callDeadline_, lastProgress_, lingerDeadline_;

  std::string method_ = "-", target_, route_;
  unsigned version_ = 11;
  bool headOnly_ = false;
  bool readWhole_ = false;  // read to its end with nothing after it
  std::optional<HttpRequest> request_;
  uint64_t bodyHeld_ = 0, replyRoom_ = 0;
  std::optional<CallMeter> meter_;  // what the call builds, counted in body_

  std::unique_ptr<http::response<ReplyBody>> reply_;
  std::unique_ptr<http::response_serializer<ReplyBody>> serializer_;
  uint64_t replyHeld_ = 0;  // what the reply holds in the budget when its writing starts
  int status_ = 0;
  size_t bodyBytes_ = 0;
  uint64_t written_ = 0, acknowledged_ = 0;
  size_t lingered_ = 0;
  bool writePending_ = false;
  bool countedBusy_ = false;
  bool limitsWatched_ = false;  // the timer runs (from the connection's first wait on)
};

// Connections live in memory of their own (see BlockPool.h): 32 to a slab, with
// room for the shared pointer's count beside each, and up to 8 empty slabs kept
// while the listener is busy. Never destroyed: a connection may end after the
// program's statics.
BlockPool& connectionMemory() {
  static BlockPool* const pool = new BlockPool(sizeof(Connection) + 64, 32, 8);
  return *pool;
}

void trimConnectionMemory() { connectionMemory().trim(); }

//------------------------------------------------------------------------------
// Admission

namespace {

// A connection beyond the cap (or its client's share) is refused at once with the
// web module pool's own answer. What the client already sent is read first
// (without waiting) so the close does not reset the connection before the answer
// is read.
void refuseBusy(tcp::socket socket) {
  auto refused = std::make_shared<tcp::socket>(std::move(socket));
  error_code ec;
  refused->non_blocking(true, ec);
  char scratch[16384];
  for (int i = 0; i < 16 && refused->read_some(net::buffer(scratch), ec) > 0 && !ec; ++i) {
  }
  const std::string& text = busyAnswer();
  net::async_write(*refused, net::buffer(text), [refused](error_code, size_t) {
    error_code ignored;
    refused->shutdown(tcp::socket::shutdown_send, ignored);
    refused->close(ignored);
  });
}

}  // namespace

void startConnection(const std::shared_ptr<State>& state, tcp::socket socket, const tcp::endpoint& remote,
                     int localPort) {
  // No TCP_NODELAY: an answer goes out in one write, and the shutdown after the
  // last write sends what is left at once.
  std::string peer = remote.address().to_string();
  if (state->connections.fetch_add(1) >= state->options.maxConnections) {
    state->connections.fetch_sub(1);
    return refuseBusy(std::move(socket));
  }
  // With a share as large as the whole, no client is capped (a balancer on another
  // machine, the only peer, caps its own clients).
  const bool capped = state->options.maxConnectionsPerAddress < state->options.maxConnections;
  std::string key = capped ? clientKey(peer) : std::string();
  if (!state->admit(key)) {
    state->connections.fetch_sub(1);
    return refuseBusy(std::move(socket));
  }
  std::shared_ptr<Connection> connection;
  {
    // Not registered when the listener is already stopping (it has closed the
    // connections it knew of, or is about to).
    std::lock_guard lock(state->mutex);
    if (!state->stopping) {
      const uint64_t id = state->nextId++;
      connection = std::allocate_shared<Connection>(BlockPoolAllocator<Connection>(connectionMemory()), state,
                                                    std::move(socket), std::move(peer), key, localPort, id);
      state->open.emplace(id, connection);
    }
  }
  if (!connection) {
    state->release(key);
    state->connections.fetch_sub(1);
    return;
  }
  connection->start();
}

void stopConnection(const std::shared_ptr<Connection>& connection, bool force, std::function<void()> done) {
  net::post(connection->executor(), [connection, force, done = std::move(done)] {
    connection->stop(force);
    done();
  });
}

}  // namespace vendas::listener
