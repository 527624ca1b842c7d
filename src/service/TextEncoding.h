// Conversions between the text encodings that meet in dataset images: Windows-1252
// (single-byte "ANSI" text), UTF-16LE (wide text) and UTF-8 (everything inside the
// program). Every function appends to `out` and never fails: malformed input
// becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace vendas::text {

// Appends the UTF-8 form of Windows-1252 bytes. The five bytes that Windows-1252
// leaves undefined map to the C1 control of the same value, as Windows does.
void AppendUtf8FromWin1252(std::string& out, std::string_view bytes);

// Appends the UTF-8 form of UTF-16LE bytes. An unpaired surrogate becomes U+FFFD.
// REQUIRES: bytes.size() is even (an odd last byte is ignored).
void AppendUtf8FromUtf16le(std::string& out, std::string_view bytes);

// Appends the UTF-16LE form of UTF-8 text. Invalid sequences become U+FFFD.
void AppendUtf16leFromUtf8(std::string& out, std::string_view utf8);

// Appends Windows-1252 bytes for UTF-8 text; characters outside the code page become '?'.
void AppendWin1252FromUtf8(std::string& out, std::string_view utf8);

// True when `bytes` is well-formed UTF-8 (shortest forms, no surrogates, <= U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// True when `bytes` holds a byte above 0x7F.
bool HasNonAscii(std::string_view bytes);

}  // namespace vendas::text
