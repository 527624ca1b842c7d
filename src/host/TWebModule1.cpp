/*
 * Turns each HTTP request into one response. HandleRequest borrows a module from a mutex-guarded
 * pool, dispatch calls route and makes an error page of whatever it throws, and the Lease returns
 * the module when it goes out of scope. Within route, WebModuleBeforeDispatch has to run first,
 * because it sets the caller-dependent state (localRequest_ and the invoker action's enabled flag)
 * that the later steps read. That state lives in the module, so a module must serve one request at
 * a time.
 */
#include "host/TWebModule1.h"

#include <algorithm>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "data/Platform.h"
#include "host/DeveloperPages.h"
#include "platform/Time.h"
#include "text/Text.h"

namespace vendas {

// ---------------------------------------------------------------------------
// Helpers

namespace {

constexpr const char* kHtmlType = "text/html; charset=utf-8";

struct ContentTypeEntry {
  const char* extension;
  const char* type;
};
// Also the list of what may be served: a file whose extension is missing here is not taken by
// WebFileDispatcher1. Extensions must be lower case, since the lookup lowers the requested one
// first.
constexpr ContentTypeEntry kContentTypes[] = {
    {"css", "text/css"},   {"js", "text/javascript"}, {"png", "image/x-png"}, {"htm", "text/html"},
    {"html", "text/html"}, {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"}, {"jpe", "image/jpeg"},
    {"gif", "image/gif"},
};

// Directory masks, in order; a directory is served when some include matches it and
// no later exclude does.
struct DirectoryMask {
  bool include;
  const char* mask;
};
constexpr DirectoryMask kDirectoryMasks[] = {{true, "*"}, {false, "\\templates\\*"}};

// Runs through all masks without stopping, so the last match decides: "\js\" matches just "*" and
// is allowed, while "\templates\" matches both entries and ends refused. The directory must start
// and end with a backslash for the masks to fit.
bool directoryAllowed(const std::string& directory) {
  bool allowed = false;
  for (const DirectoryMask& m : kDirectoryMasks) {
    if (!maskMatches(m.mask, directory)) continue;
    allowed = m.include;
  }
  return allowed;
}

// Looks at the text after the last dot, so "a.min.JS" gives "js". A null result covers both a name
// without a dot and an unlisted extension.
const char* contentTypeOf(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  if (dot == std::string::npos) return nullptr;
  const std::string extension = toLowerAscii(std::string_view(fileName).substr(dot + 1));
  for (const ContentTypeEntry& entry : kContentTypes)
    if (extension == entry.extension) return entry.type;
  return nullptr;
}

HttpResponse htmlPage(std::string body) {
  HttpResponse response;
  response.contentType = kHtmlType;
  response.body = std::move(body);
  return response;
}

// Message and path are both escaped because they can carry text from the request, which would
// otherwise be read as markup.
HttpResponse internalErrorPage(const std::string& message, const std::string& path, Failure failure) {
  HttpResponse response = htmlPage("<html><body><h1>Internal Application Error</h1><p>" + htmlEscape(message) +
                                   "</p><hr width=\"100%\"><i>" + htmlEscape(path) + "</i></body></html>");
  response.status = 500;
  response.failure = std::move(failure);
  return response;
}

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), so the order is fixed. HTTP dates
// need these English names whatever the locale.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Counts in 400-year eras of 146097 days, with years starting in March. For 1970-01-01: y becomes
// 1969, era 4, yoe 369, doy 306, doe 135080; 4 * 146097 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {  // days since 1970-01-01
  // January and February belong to the previous year here, which puts the leap day at the year's
  // end, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// An empty mask matches just an empty text, which route relies on for the start page.
bool maskMatches(std::string_view mask, std::string_view text) {
  // Iterative glob match with backtracking to the last '*'.
  using text::lowerAscii;
  size_t m = 0, t = 0, starMask = std::string_view::npos, starText = 0;
  while (t < text.size()) {
    // A '*' in the mask is kept out of the literal comparison, so it stays a wildcard even where
    // the text itself holds a '*'.
    if (m < mask.size() && (mask[m] == '?' || (mask[m] != '*' && lowerAscii(mask[m]) == lowerAscii(text[t])))) {
      ++m, ++t;
    } else if (m < mask.size() && mask[m] == '*') {
      // The star first stands for nothing; its place is remembered so that it can be widened
      // later.
      starMask = m++, starText = t;
    } else if (starMask != std::string_view::npos) {
      // Mismatch: the last star swallows one more character and the rest of the mask starts again.
      // With "*ab" on "aab", 'b' fails against the second 'a', the star takes the first 'a', and
      // "ab" then matches.
      m = starMask + 1, t = ++starText;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

std::string formatHttpDate(int64_t secondsUtc) {
  const std::tm tm = platform::utcTime(static_cast<std::time_t>(secondsUtc));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  const std::string s(text);
  char weekday[16] = {}, month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // Set by %n, which is reached only once the literal "GMT" has matched; the count of 7 alone
  // would also accept a date without it.
  int consumed = 0;
  bool ok = false;
  // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %d %3s %d %d:%d:%d GMT%n", weekday, &day, month, &year, &hour, &minute,
                  &second, &consumed) == 7 && consumed > 0) {
    ok = true;
  } else if (std::sscanf(s.c_str(), "%15[A-Za-z], %d-%3s-%d %d:%d:%d GMT%n", weekday, &day, month, &year, &hour,
                         &minute, &second, &consumed) == 7 && consumed > 0) {  // RFC 850
    // Two-digit years pivot at 70: 94 becomes 1994, 69 becomes 2069, and a four-digit year stays
    // as it is.
    year += year < 70 ? 2000 : (year < 100 ? 1900 : 0);
    ok = true;
  } else if (std::sscanf(s.c_str(), "%15[A-Za-z] %3s %d %d:%d:%d %d%n", weekday, month, &day, &hour, &minute,
                         &second, &year, &consumed) == 7 && consumed > 0) {  // asctime
    ok = true;
  }
  if (!ok) return std::nullopt;
  int monthIndex = -1;
  for (int i = 0; i < 12; ++i)
    if (iequals(month, kMonths[i])) monthIndex = i;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (monthIndex < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970 ||
      year > 9999 || hour < 0 || minute < 0 || second < 0)
    return std::nullopt;
  // "06 Nov 1994 08:49:37" is day 9075, so 9075 * 86400 + 31777 = 784111777. The day count is 64
  // bits wide, so the product does not overflow for late years.
  return daysFromCivil(year, static_cast<unsigned>(monthIndex + 1), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

bool isRemoteCallPath(std::string_view decodedPath) { return maskMatches("/datasnap*", decodedPath); }

std::string defaultFileRoot() {
  const std::string programDir = platform::executableDir();
  if (platform::directoryExists(platform::joinPath(programDir, "templates"))) return programDir;
  for (const std::string& dataDir : {platform::joinPath(platform::parentDir(programDir), "share/servidor-vendas"),
                                     std::string("/usr/share/servidor-vendas")})
    if (platform::directoryExists(platform::joinPath(dataDir, "templates"))) return dataDir;
  return programDir;
}

// ---------------------------------------------------------------------------
// TWebModule1

TWebModule1::TWebModule1(WebModuleConfig config) : config_(std::move(config)) {
  if (config_.fileRoot.empty()) config_.fileRoot = defaultFileRoot();
  // The pool builds modules on demand, so a missing server shows at the first request, which
  // HandleRequest then answers as failed.
  if (!config_.rest) throw std::invalid_argument("A web module needs a remote-call server");
  // route tries these in order and compares the whole path in any letter case, as none of them
  // holds a wildcard.
  actions_ = {
      {"ReverseStringAction", "/ReverseString", true, &TWebModule1::ReverseStringAction},
      {"ServerFunctionInvokerAction", "/ServerFunctionInvoker", true, &TWebModule1::ServerFunctionInvokerAction},
      {"DefaultAction", "/", true, &TWebModule1::WebModuleDefaultAction},
  };
  WebModuleCreate();
}

// Keeps a pointer into actions_, so the vector must not grow or be reassigned afterwards. The
// deleted copy operations keep the pointer from ending up in another module.
void TWebModule1::WebModuleCreate() {
  for (Action& action : actions_)
    if (iequals(action.name, "ServerFunctionInvokerAction")) FServerFunctionInvokerAction = &action;
}

bool TWebModule1::IsLocalRequest(const std::string& remoteAddress) {
  return remoteAddress == "127.0.0.1" || remoteAddress == "0:0:0:0:0:0:0:1" || remoteAddress == "::1";
}

void TWebModule1::WebModuleBeforeDispatch(const HttpRequest& request) {
  localRequest_ = IsLocalRequest(request.remoteAddress);
  // Assigned on every request, not just switched on, because the module is reused: a remote caller
  // must not inherit the flag of a local one before it. With the action disabled, its path falls
  // through route to the redirect to "/".
  if (FServerFunctionInvokerAction) FServerFunctionInvokerAction->enabled = localRequest_;
}

HttpResponse TWebModule1::ReverseStringAction(const HttpRequest& request) {
  return htmlPage(produceReverseStringPage(PageContext{request, config_.fileRoot, "", localRequest_}));
}

HttpResponse TWebModule1::ServerFunctionInvokerAction(const HttpRequest& request) {
  return htmlPage(produceServerFunctionInvokerPage(PageContext{request, config_.fileRoot, "", localRequest_}));
}

HttpResponse TWebModule1::WebModuleDefaultAction(const HttpRequest& request) {
  const std::string path = request.path();
  if (path.empty() || path == "/") return ReverseStringAction(request);
  HttpResponse response;
  response.status = 302;
  response.setHeader("Location", "/");
  return response;
}

// The requested path is decoded, "\" is taken as a separator like "/", and "." and
// ".." segments are resolved before the extension and directory rules apply, so
// no spelling reaches a file outside the root or under "templates".
std::optional<HttpResponse> TWebModule1::WebFileDispatcher1(const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  std::string path = request.path();
  // A NUL would end the name early in system calls, so the file opened could differ from the one
  // checked.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  std::replace(path.begin(), path.end(), '\\', '/');

  std::vector<std::string> parts;
  std::istringstream segments(path.substr(1));
  for (std::string segment; std::getline(segments, segment, '/');) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (parts.empty()) return std::nullopt;  // would leave the root
      parts.pop_back();
      continue;
    }
    if (segment.find(':') != std::string::npos) return std::nullopt;  // drive letters, streams
    parts.push_back(segment);
  }
  // A trailing slash names a directory; getline drops the empty last segment, so it has to be
  // tested on the path itself.
  if (parts.empty() || path.back() == '/') return std::nullopt;
  const char* contentType = contentTypeOf(parts.back());
  if (!contentType) return std::nullopt;
  // Rebuilt from the resolved segments in the form the masks use: "/js/../templates/a.html" gives
  // "\templates\" and is refused.
  std::string directory = "\\";
  for (size_t i = 0; i + 1 < parts.size(); ++i) directory += parts[i] + "\\";
  if (!directoryAllowed(directory)) return std::nullopt;

  std::string fileName = config_.fileRoot;
  for (const std::string& part : parts) fileName = platform::joinPath(fileName, part);
  beforeStaticFile(fileName, config_.fileRoot);

  HttpResponse response;
  const std::optional<int64_t> modified = platform::fileModifiedTime(fileName);
  // From here on the request belongs to the file rules: a missing file is a 404, whereas the
  // nullopt returns above let route go on to the redirect.
  if (!platform::fileExists(fileName) || !modified) {
    response.status = 404;
    return response;
  }
  const std::string since = request.header("If-Modified-Since");
  if (!since.empty()) {
    const std::optional<int64_t> sinceTime = parseHttpDate(since);
    // In whole seconds this means equal: a date one second older or newer than the file gets the
    // full content. A date that cannot be parsed is ignored.
    if (sinceTime && *sinceTime - *modified < 1 && *modified - *sinceTime < 1) {
      response.status = 304;
      response.contentType = contentType;
      return response;
    }
  }
  std::string content;
  if (platform::readFile(fileName, content) != platform::ReadFile::ok) throw std::runtime_error("Cannot read file " + fileName);
  response.contentType = contentType;
  // The byte order mark is the evidence that the text is UTF-8; it is replaced by a charset in the
  // header. Text without one is sent with no charset.
  if (std::string_view(contentType).substr(0, 5) == "text/" && content.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    content.erase(0, 3);
    response.contentType += "; charset=utf-8";
  }
  response.body = std::move(content);
  response.setHeader("Last-Modified", formatHttpDate(*modified));
  return response;
}

HttpResponse TWebModule1::route(const HttpRequest& request) {
  WebModuleBeforeDispatch(request);
  std::string path = request.path();
  // "/" and "" are made the same here, and the "/" action's mask is emptied below to meet them.
  if (path == "/") path.clear();
  for (const Action& action : actions_) {
    if (!action.enabled) continue;
    const std::string mask = action.pathInfo == "/" ? std::string() : action.pathInfo;
    if (maskMatches(mask, path)) return (this->*action.handler)(request);
  }
  // Comes before the file rules, so "/datasnap/x.js" is a remote call and not a file.
  if (isRemoteCallPath(path)) return config_.rest->handle(request);
  if (std::optional<HttpResponse> file = WebFileDispatcher1(request)) return std::move(*file);
  return WebModuleDefaultAction(request);
}

HttpResponse TWebModule1::dispatch(const HttpRequest& request) {
  try {
    return route(request);
  } catch (const std::exception& e) {
    return internalErrorPage(e.what(), request.path(), failureOf(e));
  } catch (...) {
    return internalErrorPage("Unknown error", request.path(), Failure(Failure::Kind::internal, "an unknown error"));
  }
}

// ---------------------------------------------------------------------------
// TWebRequestHandler

TWebRequestHandler::TWebRequestHandler(WebModuleConfig config) : config_(std::move(config)) {}

TWebRequestHandler::Lease::~Lease() {
  // Moving a lease nulls module_ in the source, so the module goes back once, from the last
  // holder.
  if (module_) owner_->release(module_, client_);
}

TWebRequestHandler::Lease TWebRequestHandler::acquire(const std::string& client) {
  std::lock_guard lock(mutex_);
  // Refused, holding nothing, when every module is busy or the client holds its share.
  if (idle_.empty() && modules_.size() >= MaxConnections) throw std::runtime_error(kPoolBusyMessage);
  // Taken after the check of the whole pool, so a refusal there has no share to give back.
  if (!busyByClient_.take(client, 1)) throw std::runtime_error(kPoolBusyMessage);
  TWebModule1* module;
  if (!idle_.empty()) {
    module = idle_.back();
    idle_.pop_back();
  } else {
    try {
      // Built under the lock, so other callers wait meanwhile. The vector holds pointers, so its
      // growth does not move modules already lent.
      modules_.push_back(std::make_unique<TWebModule1>(config_));
    } catch (...) {  // no module to lend: the client's share goes back
      busyByClient_.give(client, 1);
      throw;
    }
    module = modules_.back().get();
  }
  return Lease(*this, module, client);
}

// Locks the mutex itself, so it must not be called with the mutex held.
void TWebRequestHandler::release(TWebModule1* module, const std::string& client) {
  std::lock_guard lock(mutex_);
  idle_.push_back(module);
  busyByClient_.give(client, 1);
}

HttpResponse TWebRequestHandler::HandleRequest(const HttpRequest& request) {
  try {
    // The lock is held just while acquiring, so requests in different modules run in parallel. The
    // lease lasts until the response is built.
    Lease lease = acquire(request.client);
    return lease.module().dispatch(request);
  } catch (const std::exception& e) {
    return failedResponse(e.what());
  }
}

size_t TWebRequestHandler::moduleCount() const {
  std::lock_guard lock(mutex_);
  return modules_.size();
}

size_t TWebRequestHandler::busyCount() const {
  std::lock_guard lock(mutex_);
  // A module is either idle or lent, so the difference is the number lent; the lock keeps the two
  // sizes consistent.
  return modules_.size() - idle_.size();
}

}  // namespace vendas
