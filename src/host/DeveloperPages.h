// The developer pages: the start page (at "/" and "/ReverseString") and the
// server-function invoker page ("/ServerFunctionInvoker", loopback callers only),
// produced from templates next to the program, and the generated client script
// "js/serverfunctions.js" that those pages use to call the remote operations.
//
// Templates: "<#name params>" is replaced by the text of the tag `name` (compared
// ignoring case; an unknown tag gives empty text); everything else is copied. A
// template starting with a UTF-8 byte-order mark is UTF-8 (the mark is dropped),
// any other is Windows-1252. Pages come out as UTF-8.
//
// The web module calls these functions; they hold everything page-specific.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/HttpMessage.h"

namespace vendas {

// What a page producer sees of the request it serves.
struct PageContext {
  const HttpRequest& request;
  std::string programDir;  // the folder that holds templates/ and js/
  std::string scriptName;  // always "" (the application sits at the server's root)
  bool localRequest = false;
};

// ---------------------------------------------------------------------------
// Tag engine

// A tag's parameters as written ("a=1 b='x y' c"), quotes around values removed.
using TagParams = std::vector<std::pair<std::string, std::string>>;
using TagHandler = std::function<std::string(const std::string& name, const TagParams& params)>;

// Replaces every tag of `text` by what `handler` answers for it. A "<#" without a
// closing ">" is copied unchanged.
std::string expandTags(std::string_view text, const TagHandler& handler);

// A template file's bytes as UTF-8 text: UTF-8 after a byte-order mark (dropped),
// Windows-1252 otherwise.
std::string templateText(std::string_view bytes);

// The text of one tag for the request in hand ("urlpath", "port", "host",
// "classname", "loginrequired", "serverfunctionsjs", "servertime",
// "serverfunctioninvoker"; any other gives "").
std::string ServerFunctionInvokerHTMLTag(const PageContext& context, const std::string& tagName);

// The server's local date and time in the system's regional short date and long
// time format.
std::string serverTimeText();

// ---------------------------------------------------------------------------
// Pages

// The start page. Throws std::runtime_error when its template cannot be read.
std::string produceReverseStringPage(const PageContext& context);
// The server-function invoker page. Throws std::runtime_error when its template cannot be read.
std::string produceServerFunctionInvokerPage(const PageContext& context);

// ---------------------------------------------------------------------------
// Generated client script

// The text of "serverfunctions.js", written from TServerMethods1::operations():
// one function per operation that calls it over HTTP, plus the operation table
// itself for pages that list the operations. The same text every time.
std::string generateServerFunctionsJs();

// Writes the client script to `fileName` when it is missing or when the file at
// `executablePath` was modified later than it; leaves it alone otherwise, and also
// when a modification time cannot be read. The new text goes to a temporary file in
// the same folder that then replaces `fileName` in one step, so a reader (or a
// second writer) never sees a half-written script. Returns true when it wrote.
// Throws std::runtime_error when the script cannot be written.
bool refreshServerFunctionsJs(const std::string& fileName, const std::string& executablePath);

// Runs before the static file dispatcher serves `fileName` (a full path under the
// program's folder); regenerates the client script when it is the one asked for
// (its name part is "serverfunctions.js", ignoring case) and the program is newer.
void beforeStaticFile(const std::string& fileName, const std::string& programDir);

}  // namespace vendas
