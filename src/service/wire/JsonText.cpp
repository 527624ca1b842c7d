#include "service/wire/JsonText.h"

#include "text/Text.h"

namespace vendas {

namespace {

void appendUnitEscape(std::string& out, unsigned unit) {
  static const char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// The bytes one character takes in a JSON string as appendJsonString writes it.
size_t escapedLength(char32_t cp) {
  switch (cp) {
    case '"': case '\\': case '/': case '\b': case '\t': case '\n': case '\f': case '\r': return 2;
    default: break;
  }
  if (cp >= 32 && cp <= 127) return 1;
  return cp >= 0x10000 ? 12 : 6;
}

}  // namespace

size_t jsonStringLength(std::string_view utf8) {
  size_t length = 2;
  for (size_t i = 0; i < utf8.size();) length += escapedLength(text::nextUtf8(utf8, i));
  return length;
}

// A lone UTF-16 half carried in its three-byte form (see text/Text.h) is written as one
// \u escape, so text that went through UTF-16 code-unit operations comes out as
// the code units it holds.
void appendJsonString(std::string& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size() + 2);
  out += '"';
  for (size_t i = 0; i < utf8.size();) {
    const char32_t cp = text::nextUtf8(utf8, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '/': out += "\\/"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (cp >= 32 && cp <= 127) {
      out += static_cast<char>(cp);
    } else if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      appendUnitEscape(out, 0xD800 + (v >> 10));
      appendUnitEscape(out, 0xDC00 + (v & 0x3FF));
    } else {
      appendUnitEscape(out, cp);
    }
  }
  out += '"';
}

std::string writeErrorReply(std::string_view message) {
  std::string out = "{\"error\":";
  appendJsonString(out, message);
  out += '}';
  return out;
}

}  // namespace vendas
