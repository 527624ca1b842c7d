// Reading one request and writing one answer over a PollStream, with Beast's
// parser and serializer: the bytes of HTTP/1.1 become a plain HttpRequest, or the
// early answer that refuses them (400, 408, 413, 414, 431, 501, 503), and a plain
// HttpResponse becomes bytes. The only file that includes Boost.Beast.
#include <algorithm>
#include <string_view>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/ListenerInternal.h"
#include "service/wire/JsonText.h"

namespace vendas::listener {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Request line plus headers; longer ones are refused with 414 / 431.
constexpr size_t kHeaderLimit = 64 * 1024;

//------------------------------------------------------------------------------
// Early answers

bool isHttpError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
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
  response.body = writeErrorReply(message);
  return response;
}

// 414 when the request line alone is over the limit, 431 when the headers are.
HttpResponse headerTooLarge(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view received(static_cast<const char*>(data.data()), data.size());
  return statusOnly(received.find('\n') == std::string_view::npos ? 414 : 431);
}

HttpResponse bodyTooLarge(uint64_t limit) {
  return jsonError(413, "Request body too large: the limit is " + std::to_string(limit) + " bytes");
}

HttpResponse timedOut() {
  HttpResponse response = statusOnly(408);
  response.failure = Failure(Failure::Kind::refused, "the request did not arrive in time");
  return response;
}

// 400 for a malformed request; nothing (close without answering) when the client
// went away or stopped in the middle of its request.
std::optional<HttpResponse> malformed(const error_code& ec) {
  if (isHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
    return statusOnly(400);
  return std::nullopt;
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
    return jsonError(400, "Transfer-Encoding must end with chunked");
  if (codings.size() > 1) return jsonError(501, "Only the chunked transfer coding is implemented");
  return std::nullopt;
}

//------------------------------------------------------------------------------
// Reading a request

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
      if (body_.reservation && body_.reservation->cover(body_.text.size() + incoming, BodyReservation::kStep)) {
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

// Reason phrases and header values never carry control characters or non-ASCII bytes.
std::string headerSafe(std::string_view text, size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7F) ? '?' : c;
  }
  return out;
}

}  // namespace

Incoming readRequest(State& state, PollStream& stream, const Peer& peer) {
  const ListenerOptions& options = state.options;
  const auto started = Clock::now();
  Incoming in;
  beast::flat_buffer buffer;  // the parser bounds the line and headers
  http::request_parser<ReceivedBody> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(options.maxBodyBytes);

  // The line and the headers.
  stream.setRateFloor(options.minBytesPerSecond, options.rateGraceMs);
  stream.setDeadline(started + std::chrono::milliseconds(std::min(options.idleTimeoutMs, options.requestTimeoutMs)));
  error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) in.answer = headerTooLarge(buffer);
  else if (ec == http::error::body_limit) in.answer = bodyTooLarge(options.maxBodyBytes);
  else if (ec) in.answer = malformed(ec);
  if (ec) return in;
  const auto& header = parser.get();
  in.method = std::string(header.method_string());
  in.target = std::string(header.target());
  in.version = header.version();
  in.headOnly = header.method() == http::verb::head;
  if ((in.answer = transferCodingRefusal(header))) return in;
  const auto length = parser.content_length();
  if (length && *length > options.maxBodyBytes) {
    in.answer = bodyTooLarge(options.maxBodyBytes);
    return in;
  }

  // The announced body is reserved whole before it is read (or Continue is sent);
  // a body of unannounced length reserves as it grows.
  in.body->bind(state.bodies, peer.client);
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

  // The body, within the request time.
  stream.setDeadline(started + std::chrono::milliseconds(options.requestTimeoutMs));
  // From here the buffer holds unparsed bytes only (the body is moved out as it is
  // parsed), so its limit bounds a chunk's header line and the chunk trailers.
  beast::flat_buffer rest(std::max(kHeaderLimit, buffer.size()));
  rest.commit(net::buffer_copy(rest.prepare(buffer.size()), buffer.data()));
  if (!ec) http::read(stream, rest, parser, ec);
  if (ec == http::error::body_limit) {
    in.answer = bodyTooLarge(options.maxBodyBytes);
  } else if (ec == net::error::no_buffer_space && in.body->refusal()) {
    in.answer = jsonError(503, in.body->refusal());
  } else if (ec == http::error::buffer_overflow) {
    in.answer = statusOnly(431);
    in.answer->failure = Failure(Failure::Kind::refused, "chunk trailers too large");
  } else if (ec == net::error::timed_out) {
    in.answer = timedOut();
  } else if (ec) {
    in.answer = malformed(ec);
  } else {
    in.readWhole = rest.size() == 0;
    auto message = parser.release();
    HttpRequest& request = in.request.emplace();
    request.method = in.method;
    request.target = in.target;
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = std::move(message.body().text);
    request.remoteAddress = peer.address;
    request.client = peer.client;
    request.localPort = peer.localPort;
  }
  return in;
}

//------------------------------------------------------------------------------
// Writing an answer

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

}  // namespace vendas::listener
