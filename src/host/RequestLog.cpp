#include "host/RequestLog.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/Log.h"
#include "host/TWebModule1.h"

namespace vendas::requestlog {

namespace {

// Segments of a remote-call path shown in the log: context, protocol, class, method
// (an empty segment of a doubled slash counts as one).
constexpr size_t kShownSegments = 4;
constexpr size_t kMaxPathBytes = 512;
// A message is cut to this length once masked. Segments are masked one by one up
// to this many (messages quote single segments only among the first few).
constexpr size_t kMaxMessageBytes = 4096;
constexpr size_t kMaxMaskedSegments = 2048;

// The target's path, undecoded: no query string, no scheme and authority.
std::string rawPathOf(std::string_view target) {
  HttpRequest request;
  request.target = std::string(target);
  return request.rawPath();
}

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

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

bool wordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces the occurrences of `what` that no letter, digit or '_' adjoins.
void replaceWords(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;) {
    const size_t end = at + what.size();
    if ((at > 0 && wordCharacter(text[at - 1])) || (end < text.size() && wordCharacter(text[end]))) {
      at = text.find(what, at + 1);
      continue;
    }
    text.replace(at, what.size(), with);
    at = text.find(what, at + with.size());
  }
}

// Whether the log shows segment i of a remote-call path: the context and protocol
// when they are words the remote-call layer knows, the class and method when they
// are plain names; never an argument.
bool shownSegment(const std::vector<std::string_view>& segments, size_t i) {
  const std::string_view segment = segments[i];
  // An empty first segment (a doubled leading slash) shifts the others by one.
  const size_t shift = !segments.empty() && segments[0].empty() ? 1 : 0;
  if (i < shift) return true;
  const size_t position = i - shift;
  if (position == 0) return iequals(percentDecode(segment), "datasnap");
  if (position == 1) {
    const std::string protocol = percentDecode(segment);
    return protocol.empty() || iequals(protocol, "rest") || iequals(protocol, "tunnel") ||
           iequals(protocol, "cache") || iequals(protocol, "json");
  }
  return position < kShownSegments && plainName(segment);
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
  if (!maskedAsCall(raw)) {
    const std::string path = escaped(std::string_view(raw).substr(0, kMaxPathBytes));
    return path.empty() ? "-" : path;
  }
  std::string path;
  const std::vector<std::string_view> segments = segmentsOf(raw);
  for (size_t i = 0; i < segments.size() && path.size() < kMaxPathBytes; ++i) {
    path += '/';
    if (shownSegment(segments, i)) path += escaped(segments[i].substr(0, 128));
    else path += '*';
  }
  return path;
}

std::string loggedMessage(std::string_view message, std::string_view target) {
  // The whole path first, kept aside as one mark so that masking single segments
  // afterwards cannot touch the masked path.
  static constexpr std::string_view kPathMark = "\x01";
  std::string out(message);
  const std::string raw = rawPathOf(target);
  if (!raw.empty()) {
    replaceAll(out, target, kPathMark);
    replaceAll(out, raw, kPathMark);
    replaceAll(out, percentDecode(raw), kPathMark);
  }
  // A message may quote a single segment (a method name, a date argument): every
  // segment the path hides is hidden in the message too, raw and decoded.
  if (maskedAsCall(raw)) {
    const std::vector<std::string_view> segments = segmentsOf(raw);
    for (size_t i = 0; i < segments.size() && i < kMaxMaskedSegments; ++i) {
      if (shownSegment(segments, i)) continue;
      replaceWords(out, segments[i], "*");
      replaceWords(out, percentDecode(segments[i]), "*");
    }
  }
  replaceAll(out, kPathMark, loggedPath(target));
  if (out.size() > kMaxMessageBytes) out.resize(kMaxMessageBytes);
  return log::maskValues(out);
}

std::string requestLine(const std::string& peer, std::string_view method, std::string_view target, int status,
                        int64_t milliseconds, size_t bodyBytes, bool delivered) {
  return log::utcTimestamp() + " " + peer + " " + escaped(method.substr(0, 32)) + " " + loggedPath(target) + " " +
         std::to_string(status) + " " + std::to_string(milliseconds) + "ms " + std::to_string(bodyBytes) + "B" +
         (delivered ? "" : " (not delivered)");
}

std::string failureLine(const HttpRequest& request, const HttpResponse& response) {
  std::string line = request.remoteAddress + " " + escaped(std::string_view(request.method).substr(0, 32)) + " " +
                     loggedPath(request.target) + " failed with status " + std::to_string(response.status);
  if (!response.failure.empty()) line += ": " + loggedMessage(response.failure, request.target);
  return line;
}

}  // namespace vendas::requestlog
