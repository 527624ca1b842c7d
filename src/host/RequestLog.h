// What the log says about a request: the request line the listener writes for
// every answer and the failure line written for an answer of status 400 or more.
//
//   <UTC time> <peer> <method> <path> <status> <ms>ms <bytes>B[ (not delivered)]
//   <peer> <method> <path> failed with status <status>[: <kind> fault[ in <operation>]: <reason>
//       [ (SQL code <n>; engine codes <c>...)]]
//
// Both show the request's path by one rule (loggedPath): never the query string,
// and for a path the web module hands to the remote-call layer only the context,
// protocol, class and method segments, each "*" for every call argument, since
// arguments may be device keys and tokens. The method is shown when it is a
// standard one, else "?". Everything after the status comes from the response's
// Failure, whose fields are the server's own words and numbers: no error message
// reaches the line, since one may repeat a value the client sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/HttpMessage.h"

namespace vendas::requestlog {

// The path of a request target as the log shows it (see above); control bytes,
// quotes and backslashes escaped as \xHH; "-" when empty.
std::string loggedPath(std::string_view target);

// The request's method when it is a standard one, else "?".
std::string loggedMethod(std::string_view method);

// The request line, without the level (the log puts it after the time).
std::string requestLine(const std::string& peer, std::string_view method, std::string_view target, int status,
                        int64_t milliseconds, size_t bodyBytes, bool delivered);

// The failure line for an answer of status 400 or more.
std::string failureLine(const HttpRequest& request, const HttpResponse& response);

}  // namespace vendas::requestlog
