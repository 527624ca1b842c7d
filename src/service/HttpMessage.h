// Plain HTTP request and response values.
//
// The listener turns bytes into an HttpRequest and an HttpResponse back into bytes;
// everything between (the web module, the remote-call layer) works on these values
// only, so it runs and is tested without sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/Text.h"

namespace vendas {

class CallMemory;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;         // "GET", "POST", ... as sent
  std::string target;         // the request target as sent: path and query, undecoded
  HeaderList headers;         // in arrival order
  std::string body;
  std::string remoteAddress;  // the peer's IP address as text ("127.0.0.1", "::1")
  int localPort = 0;          // the port of the listening socket
  std::string client;         // the key the listener counts this client's share under
                              // (an address, an IPv6 /64); "" when it caps no share
  // When the request was in whole (the listener sets it; a default value stands for
  // "when its call starts"): a write call's one deadline counts from here, so the
  // wait for a call thread is part of it.
  std::chrono::steady_clock::time_point received{};
  // Where the call counts the memory it builds besides its body (the listener's
  // budget, see CallMemory.h); null: not counted.
  CallMemory* memory = nullptr;

  // The value of the first header of that name (ignoring case), or "".
  std::string header(std::string_view name) const;
  // Every value of the headers of that name joined with ",", or "".
  std::string headerJoined(std::string_view name) const;
  // The undecoded path: the target without its query string (and without the
  // scheme and authority of an absolute-form target).
  std::string rawPath() const;
  // The same for any target.
  static std::string rawPathOf(std::string_view target);
  // The undecoded query string without the '?', or "".
  std::string rawQuery() const;
  // The percent-decoded path.
  std::string path() const;
};

// A text written in the program's source. Its constructor runs only at compile
// time, so no text put together while the program runs (which could hold what a
// client sent, or an error message repeating it) can become one.
class FixedText {
 public:
  constexpr FixedText() = default;
  template <size_t N>
  consteval FixedText(const char (&text)[N]) : text_(text) {}
  const char* c_str() const { return text_; }
  bool empty() const { return *text_ == '\0'; }

 private:
  const char* text_ = "";
};

struct DSOperation;

// Why a request failed, as the log shows it; never sent. Built from fields the
// server owns only: the kind of fault and a reason in the program's own words
// (FixedText), the operation as the server's table of operations names it, and the
// database engine's numbers. It has no room for an error message or anything else
// put together from a request, so a failure line cannot repeat a client's value.
class Failure {
 public:
  enum class Kind {
    none,      // the request did not fail
    refused,   // the request is not one the server takes (or not now)
    request,   // its arguments or body cannot be used
    database,  // the database failed or refused the work
    memory,    // the server ran out of memory
    internal,  // anything else
  };

  Failure() = default;
  Failure(Kind kind, FixedText reason) : kind_(kind), reason_(reason) {}

  bool empty() const { return kind_ == Kind::none; }
  Kind kind() const { return kind_; }
  // "refused", "request", "database", "memory", "internal"; "" for none.
  const char* kindName() const;
  const char* reason() const { return reason_.c_str(); }
  // The failed operation's name from its entry in the server's table; "" when none.
  std::string_view operation() const { return operation_; }
  void setOperation(const DSOperation& operation);
  // The database's report: its SQL code and its error codes, first to last.
  int sqlCode() const { return sqlCode_; }
  const std::vector<intptr_t>& engineCodes() const { return engineCodes_; }
  void setEngineReport(int sqlCode, std::vector<intptr_t> codes) {
    sqlCode_ = sqlCode;
    engineCodes_ = std::move(codes);
  }

 private:
  Kind kind_ = Kind::none;
  FixedText reason_;
  std::string_view operation_;
  int sqlCode_ = 0;
  std::vector<intptr_t> engineCodes_;
};

struct HttpResponse {
  int status = 200;
  std::string reason;       // "" means the standard phrase of the status
  std::string contentType;  // "" means none set
  HeaderList headers;       // besides Content-Type, Content-Length and Connection
  std::string body;
  // Why the request failed, for the log; never sent. Set by whoever answers with
  // an error, so the log never has to read a reply body to learn it.
  Failure failure;

  // Replaces (or adds) a header.
  void setHeader(const std::string& name, const std::string& value);
  // The value of a header (ignoring case), or "".
  std::string header(std::string_view name) const;
};

// The standard reason phrase of a status ("OK", "Not Found", ...); "" for unknown ones.
std::string_view standardReason(int status);

// The answer to a request whose handling failed with `message`: status 500 with
// the message as plain text; the log shows an internal fault.
HttpResponse failedResponse(const std::string& message);

// Makes a response ready to be sent: a 304 or 204 loses any body; any other response
// without content gets the one-line HTML body naming its status and reason.
void finishResponse(HttpResponse& response);

// Escapes text for HTML element content and attribute values.
std::string htmlEscape(std::string_view text);

// Percent-decoding of URL parts: "%hh" gives one byte, "%uhhhh" one UTF-16 code
// unit; the resulting bytes are read as UTF-8 (malformed sequences become U+FFFD;
// lone UTF-16 halves are kept, see text/Text.h). A '%' not followed by a valid escape is
// kept as it is. With `plusIsSpace` (query strings) '+' becomes a blank.
std::string percentDecode(std::string_view text, bool plusIsSpace = false);

// ASCII case rules, for the request's names and keys.
using text::iequals;
using text::istartsWith;
using text::toLowerAscii;

}  // namespace vendas
