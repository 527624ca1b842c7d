/*
 * Decodes the text parts of an HTTP request and completes a response before it is sent. The
 * request methods compute their answer from the target and the header list on each call and store
 * nothing. path() cuts the raw target first and decodes afterwards, so an escaped "%3F" cannot
 * start a query string. Header names match ignoring ASCII case. finishResponse has to run after
 * status, reason, contentType and body are set, because it decides from them what to fill in or
 * drop.
 */
#include "service/HttpMessage.h"

#include <algorithm>

#include "service/TServerMethods1.h"
#include "text/Text.h"

namespace vendas {

// ---------------------------------------------------------------------------
// Text helpers

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `count` hex digits at text[pos], or -1 when they are not all hex digits.
long hexRun(std::string_view text, size_t pos, size_t count) {
  // An escape cut off by the end of the text fails here, and percentDecode then keeps its '%' as a
  // plain character.
  if (pos + count > text.size()) return -1;
  long value = 0;
  for (size_t k = 0; k < count; ++k) {
    const int digit = hexValue(text[pos + k]);
    if (digit < 0) return -1;
    // The callers ask for 2 or 4 digits, so the value is at most 65535 and cannot be mistaken for
    // the -1 of a failure.
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Bytes from "%hh" escapes and plain characters are collected first and read as
// UTF-8 together (a character may be split over several escapes); a "%uhhhh" unit
// ends the pending bytes and pairs with a following low half when it is a high one.
std::string percentDecode(std::string_view text, bool plusIsSpace) {
  // Most text (a path, a query) is plain ASCII with nothing to decode.
  if (std::all_of(text.begin(), text.end(), [&](char c) {
        // Bytes from 0x80 up take the long way even without an escape, because malformed UTF-8
        // among them has to be replaced.
        return static_cast<unsigned char>(c) < 0x80 && c != '%' && !(plusIsSpace && c == '+');
      }))
    return std::string(text);
  std::string bytes;  // pending raw bytes
  std::string out;
  out.reserve(text.size());
  const auto flushBytes = [&] {
    // nextUtf8 moves i forward itself, which is why the loop has no increment.
    for (size_t i = 0; i < bytes.size();) text::appendUtf8(out, text::nextUtf8(bytes, i));
    bytes.clear();
  };
  std::u16string units;  // pending %u units
  const auto flushUnits = [&] {
    if (units.empty()) return;
    out += text::utf16ToUtf8(units, text::LoneHalf::keep);
    units.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '%' && i + 1 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
      // With fewer than four hex digits this falls through; 'u' is no hex digit either, so the '%'
      // is kept literally.
      const long unit = hexRun(text, i + 2, 4);
      if (unit >= 0) {
        // At most one of bytes and units holds anything at a time: each branch flushes the other
        // first, which keeps the output in input order. "A%u00E9" writes the A here, then holds
        // 00E9 until the next byte or the end.
        flushBytes();
        units += static_cast<char16_t>(unit);
        i += 6;
        continue;
      }
    }
    flushUnits();
    if (c == '%') {
      const long value = hexRun(text, i + 1, 2);
      if (value >= 0) {
        bytes += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    // Only a literal '+' becomes a blank; "%2B" was decoded above and stays a plus.
    bytes += (plusIsSpace && c == '+') ? ' ' : c;
    ++i;
  }
  flushUnits();
  flushBytes();
  return out;
}

// ---------------------------------------------------------------------------
// Request and response values

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return {};
}

std::string HttpRequest::headerJoined(std::string_view name) const {
  std::string joined;
  for (const auto& [key, value] : headers) {
    if (!iequals(key, name)) continue;
    // The comma depends on the text so far, so empty leading values leave none: "" and "a" give
    // "a", while "a" and "" give "a,".
    if (!joined.empty()) joined += ',';
    joined += value;
  }
  return joined;
}

std::string HttpRequest::rawPath() const { return rawPathOf(target); }

std::string HttpRequest::rawPathOf(std::string_view target) {
  std::string_view t = target;
  const size_t query = t.find('?');
  if (query != std::string_view::npos) t = t.substr(0, query);
  if (istartsWith(t, "http://") || istartsWith(t, "https://")) {
    const size_t authority = t.find("//") + 2;
    const size_t slash = t.find('/', authority);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return std::string(t);
}

std::string HttpRequest::rawQuery() const {
  const size_t query = target.find('?');
  return query == std::string::npos ? std::string() : target.substr(query + 1);
}

std::string HttpRequest::path() const { return percentDecode(rawPath()); }

void HttpResponse::setHeader(const std::string& name, const std::string& value) {
  for (auto& [key, existing] : headers) {
    if (iequals(key, name)) {
      // The stored spelling of the name stays, and a later duplicate of the header is left as it
      // is.
      existing = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return {};
}

std::string_view standardReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

const char* Failure::kindName() const {
  switch (kind_) {
    case Kind::none: return "";
    case Kind::refused: return "refused";
    case Kind::request: return "request";
    case Kind::database: return "database";
    case Kind::memory: return "memory";
    case Kind::internal: return "internal";
  }
  return "";
}

// operation_ is only a view, so the name's characters must outlive this Failure and its copies.
void Failure::setOperation(const DSOperation& operation) { operation_ = operation.name; }

HttpResponse failedResponse(const std::string& message) {
  HttpResponse response;
  response.status = 500;
  // Setting the type also keeps finishResponse from adding its HTML body when the message is
  // empty.
  response.contentType = "text/plain; charset=utf-8";
  response.body = message;
  response.failure = Failure(Failure::Kind::internal, "an error escaped the request handler");
  return response;
}

void finishResponse(HttpResponse& response) {
  if (response.status == 304 || response.status == 204) {
    response.body.clear();
    return;
  }
  // A content type with an empty body counts as content that is empty on purpose.
  if (!response.body.empty() || !response.contentType.empty()) return;
  const std::string reason =
      response.reason.empty() ? std::string(standardReason(response.status)) : response.reason;
  response.contentType = "text/html; charset=utf-8";
  response.body = "<HTML><BODY><B>" + std::to_string(response.status) + " " + htmlEscape(reason) +
                  "</B></BODY></HTML>";
}

}  // namespace vendas
