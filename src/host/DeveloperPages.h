// The developer pages: the start page (at "/" and "/ReverseString") and the
// server-function invoker page ("/ServerFunctionInvoker", loopback callers only),
// produced from templates next to the program, and the generated client script.
//
// The web module calls these functions; they hold everything page-specific.
#pragma once

#include <string>

#include "service/HttpMessage.h"

namespace vendas {

// What a page producer sees of the request it serves.
struct PageContext {
  const HttpRequest& request;
  std::string programDir;  // the folder that holds templates/ and js/
  std::string scriptName;  // always "" (the application sits at the server's root)
  bool localRequest = false;
};

// The start page. Throws std::runtime_error when its template cannot be read.
std::string produceReverseStringPage(const PageContext& context);
// The server-function invoker page. Throws std::runtime_error when its template cannot be read.
std::string produceServerFunctionInvokerPage(const PageContext& context);

// Runs before the static file dispatcher serves `fileName` (a full path under the
// program's folder); regenerates the client proxy script when it is the one asked for.
void beforeStaticFile(const std::string& fileName, const std::string& programDir);

}  // namespace vendas
