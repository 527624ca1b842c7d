// The remote-call contract: how an HTTP request under "/datasnap/rest" names an
// operation of TServerMethods1 and carries its arguments, how it names its
// session, and the JSON reply.
//
//   GET    /datasnap/rest/TServerMethods1/EchoString/abc      -> {"result":["abc"]}
//   POST   /datasnap/rest/TServerMethods1/%22PutPedido%22     body: list node or {"_parameters":[...]}
//   error  -> status 500, {"error":"message"}
//
// The operation name looked up is "<class>.<prefix><method>", ignoring case, where
// the prefix comes from the HTTP method (POST "update", PUT "accept", DELETE
// "cancel") unless the method segment is quoted. Every answer to a call carries
// "Pragma: dssession=<id>,dssessionexpires=<ms>".
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "data/Value.h"
#include "service/DSSessions.h"
#include "service/HttpMessage.h"

namespace vendas {

// A failed call: answered with status 500 and {"error": what()}.
class DSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the log shows an error that failed a request: its kind, from the error's
// type (a database error with the engine's report), never its message, which may
// repeat what the client sent.
Failure failureOf(const std::exception& e);

// Reads a date-time argument: "YYYY-MM-DD", optionally followed by one blank and
// "hh:nn:ss", optionally followed by "." and a fraction of a second (1 to 9 digits,
// kept to 1/10000 s). Throws DSError("'<text>' is not a valid date and time").
DateTime readDateTimeArgument(const std::string& text);

// Splits the part of a path after ".../rest" into its segments: a leading "/" is
// dropped, an empty segment between two "/" is an empty text, a "/" at the very end
// adds no segment, and a segment holding '%' is percent-decoded.
std::vector<std::string> splitRestSegments(std::string_view rest);

// Writes the reply of a successful call: {"result":[<value>]} ({"result":[]} for none).
std::string writeResultReply(const DSResult& result);
// The same reply, written into pieces (a dataset list's text is made there
// straight from its compressed streams, see writeListNode).
void writeResultReply(const DSResult& result, ReplyText& out);

// What the remote-call layer puts before a method name for an HTTP method ("update"
// for POST, "accept" for PUT, "cancel" for DELETE, "" for the others).
const char* methodPrefix(const std::string& method);

// Whether the request calls a pure operation (see DSOperation::pure): one that
// waits for nothing, so it may run where it was received. False when unsure.
bool callsPureOperation(const HttpRequest& request);

class DSRestServer {
 public:
  explicit DSRestServer(DSSessionManager& sessions) : sessions_(sessions) {}

  // Answers a request whose path begins with "/datasnap" (any letter case).
  // Never throws.
  HttpResponse handle(const HttpRequest& request);

 private:
  HttpResponse callOperation(const HttpRequest& request, const std::vector<std::string>& segments,
                             DSSession& session);

  DSSessionManager& sessions_;
};

}  // namespace vendas
