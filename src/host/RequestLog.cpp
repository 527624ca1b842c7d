#include "host/RequestLog.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/Log.h"
#include "host/TWebModule1.h"
#include "service/DSContract.h"
#include "service/TServerMethods1.h"
#include "text/Text.h"

namespace vendas::requestlog {

namespace {

// Segments of a remote-call path shown in the log: context, protocol, class, method
// (an empty segment of a doubled slash counts as one).
constexpr size_t kShownSegments = 4;
constexpr size_t kMaxPathBytes = 512;

// The target's path, undecoded: no query string, no scheme and authority.
std::string rawPathOf(std::string_view target) { return HttpRequest::rawPathOf(target); }

// A segment shown as it is: one whose decoded text is a plain name.
bool plainName(std::string_view rawSegment) {
  const std::string decoded = percentDecode(rawSegment);
  if (decoded.empty()) return true;
  return std::all_of(decoded.begin(), decoded.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '"' || c == '\'';
  });
}

// The segments of a raw path split at "/" (a leading "/" opens no segment).
std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// A segment's decoded text without the quotes a client may put around a method name.
std::string unquoted(std::string_view rawSegment) {
  std::string decoded = percentDecode(rawSegment);
  if (decoded.size() >= 2 && decoded.front() == '"' && decoded.back() == '"') decoded = decoded.substr(1, decoded.size() - 2);
  return decoded;
}

bool namesOperation(std::string_view rawSegment) {
  const std::string name = unquoted(rawSegment);
  for (const DSOperation& operation : TServerMethods1::operations())
    if (text::iequals(operation.name, name)) return true;
  return false;
}

// Whether the log shows segment i of a remote-call path: the context and protocol
// when they are words the remote-call layer knows, the class when it is the
// server-method class in its place, the method when it names one of its
// operations; never an argument, and never a segment whose place is in doubt.
bool shownSegment(const std::vector<std::string_view>& segments, size_t i) {
  const std::string_view segment = segments[i];
  // An empty first segment (a doubled leading slash) shifts the others by one.
  const size_t shift = !segments.empty() && segments[0].empty() ? 1 : 0;
  if (i < shift) return true;
  const size_t position = i - shift;
  if (position == 0) return text::iequals(percentDecode(segment), "datasnap");
  if (position == 1) {
    const std::string protocol = percentDecode(segment);
    return protocol.empty() || text::iequals(protocol, "rest") || text::iequals(protocol, "tunnel") ||
           text::iequals(protocol, "cache") || text::iequals(protocol, "json");
  }
  const auto isClass = [&](size_t at) {
    return plainName(segments[at]) && text::iequals(unquoted(segments[at]), TServerMethods1::ClassName);
  };
  if (position == 2) return isClass(i);
  if (position == 3) return isClass(i - 1) && plainName(segment) && namesOperation(segment);
  return false;
}

// The path decoded until nothing changes (a few rounds at most), for spotting a
// remote-call path hidden behind double encoding.
std::string fullyDecoded(std::string_view raw) {
  std::string text(raw);
  for (int round = 0; round < 4; ++round) {
    std::string next = percentDecode(text);
    if (next == text) break;
    text = std::move(next);
  }
  return text::toLowerAscii(text);
}

// True when the path is masked as a remote call: every path the web module hands
// to the remote-call layer, and those paths written with doubled slashes too.
bool maskedAsCall(const std::string& rawPath) {
  std::string decoded = percentDecode(rawPath);
  if (isRemoteCallPath(decoded)) return true;
  decoded.erase(std::unique(decoded.begin(), decoded.end(), [](char a, char b) { return a == '/' && b == '/'; }),
                decoded.end());
  return isRemoteCallPath(decoded);
}

}  // namespace

std::string loggedPath(std::string_view target) {
  const std::string raw = rawPathOf(target);
  const bool call = maskedAsCall(raw);
  // A path the router does not take for a call but that names the remote-call
  // context somewhere (/x/../datasnap/..., double encoding) still carries what a
  // client meant as arguments: every segment is hidden.
  const bool lookalike = !call && fullyDecoded(raw).find("datasnap") != std::string::npos;
  if (!call && !lookalike) {
    const std::string path = escaped(std::string_view(raw).substr(0, kMaxPathBytes));
    return path.empty() ? "-" : path;
  }
  std::string path;
  const std::vector<std::string_view> segments = segmentsOf(raw);
  for (size_t i = 0; i < segments.size() && path.size() < kMaxPathBytes; ++i) {
    path += '/';
    if (call && shownSegment(segments, i)) path += escaped(segments[i].substr(0, 128));
    else path += '*';
  }
  return path;
}

std::string loggedMethod(std::string_view method) {
  for (const char* known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT"})
    if (method == known) return known;
  return "?";
}

std::string requestLine(const std::string& peer, std::string_view method, std::string_view target, int status,
                        int64_t milliseconds, size_t bodyBytes, bool delivered) {
  std::string line = log::utcTimestamp();
  line.reserve(128);
  for (const std::string& part : {peer, loggedMethod(method), loggedPath(target), std::to_string(status)}) {
    line += ' ';
    line += part;
  }
  line += ' ';
  line += std::to_string(milliseconds);
  line += "ms ";
  line += std::to_string(bodyBytes);
  line += 'B';
  if (!delivered) line += " (not delivered)";
  return line;
}

std::string failureLine(const HttpRequest& request, const HttpResponse& response) {
  std::string line = request.remoteAddress + " " + loggedMethod(request.method) + " " + loggedPath(request.target) +
                     " failed with status " + std::to_string(response.status);
  const Failure& failure = response.failure;
  if (failure.empty()) return line;
  line += std::string(": ") + failure.kindName() + " fault";
  if (!failure.operation().empty()) line += " in " + std::string(failure.operation());
  line += std::string(": ") + failure.reason();
  if (failure.sqlCode() != 0 || !failure.engineCodes().empty()) {
    line += " (SQL code " + std::to_string(failure.sqlCode()) + "; engine codes";
    for (intptr_t code : failure.engineCodes()) line += " " + std::to_string(code);
    line += ")";
  }
  return line;
}

}  // namespace vendas::requestlog
