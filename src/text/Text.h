// Text in this program is UTF-8. This module holds every conversion between it and
// the other encodings that meet the program, and the ASCII case rules:
//   - Windows-1252 ("ANSI"): one table both ways; the five bytes the code page leaves
//     undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 control of the same
//     value, as Windows does, so every byte 0x00..0xFF survives ANSI -> UTF-8 -> ANSI.
//   - UTF-16: the remote-call contract works on UTF-16 code units (a path may carry
//     "%uD83D" alone), so program text may hold a lone half in its three-byte form
//     (ED A0..BF xx, as WTF-8 does). Conversions say whether they keep such a half or
//     replace it by U+FFFD.
//   - Malformed UTF-8 reads as U+FFFD, one byte at a time. No function here fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vendas::text {

constexpr char32_t kReplacement = 0xFFFD;

// What a conversion does with a lone UTF-16 half (D800..DFFF without its partner).
enum class LoneHalf { keep, replace };

// ---------------------------------------------------------------------------
// UTF-8

// Decodes the code point (or lone half) starting at s[i] and advances i past it;
// malformed input gives kReplacement and advances by one byte.
// REQUIRES: i < s.size().
char32_t nextUtf8(std::string_view s, size_t& i);

// Appends the UTF-8 form of a code point (a lone half in its three-byte form);
// anything above U+10FFFF becomes U+FFFD.
void appendUtf8(std::string& out, char32_t cp);

// True when `bytes` is well-formed UTF-8 (shortest forms, no halves, <= U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// True when `bytes` holds a byte above 0x7F.
bool hasNonAscii(std::string_view bytes);

// ---------------------------------------------------------------------------
// Windows-1252

// The character of one Windows-1252 byte.
char32_t win1252Char(unsigned char byte);

// Appends the UTF-8 form of Windows-1252 bytes.
void appendUtf8FromWin1252(std::string& out, std::string_view bytes);
std::string win1252ToUtf8(std::string_view bytes);

// Appends Windows-1252 bytes for UTF-8 text; characters outside the code page become '?'.
void appendWin1252FromUtf8(std::string& out, std::string_view utf8);
std::string utf8ToWin1252(std::string_view utf8);

// ---------------------------------------------------------------------------
// UTF-16

// UTF-8 <-> UTF-16 code units. A high half directly followed by a low half forms one
// character; any other half is kept or replaced as `halves` says.
std::u16string utf8ToUtf16(std::string_view utf8, LoneHalf halves = LoneHalf::replace);
std::string utf16ToUtf8(std::u16string_view units, LoneHalf halves = LoneHalf::replace);

// The same for UTF-16LE bytes (dataset images); lone halves become U+FFFD.
// An odd last byte of `bytes` is ignored.
void appendUtf8FromUtf16le(std::string& out, std::string_view bytes);
void appendUtf16leFromUtf8(std::string& out, std::string_view utf8);

// ---------------------------------------------------------------------------
// ASCII case rules: only A-Z and a-z have a case; every other byte or unit is itself.

constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char16_t lowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool iequals(std::string_view a, std::string_view b);
bool iequals(std::u16string_view a, std::u16string_view b);
bool istartsWith(std::string_view text, std::string_view prefix);
std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);

}  // namespace vendas::text
