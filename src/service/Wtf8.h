// UTF-8 text that may carry lone UTF-16 halves.
//
// Text in this program is UTF-8. The remote-call contract works on UTF-16 code
// units (a path may carry "%uD83D" alone; ReverseString swaps the halves of a pair),
// so a lone half is kept as its three-byte form (ED A0..BF xx), the way WTF-8 does,
// and the reply writer turns it back into one \uXXXX escape. Any other malformed
// byte sequence reads as U+FFFD, one byte at a time.
#pragma once

#include <string>
#include <string_view>

namespace vendas::wtf8 {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point (or lone half) starting at s[i] and advances i past it.
// REQUIRES: i < s.size().
char32_t next(std::string_view s, size_t& i);

// Appends a code point (or a lone half) in its UTF-8 / three-byte form.
void append(std::string& out, char32_t cp);

// UTF-8 -> UTF-16 code units (pairs for characters outside the basic plane).
std::u16string toUtf16(std::string_view s);

// UTF-16 -> UTF-8; a high half directly followed by a low half forms one character,
// any other half is kept alone.
std::string fromUtf16(std::u16string_view s);

}  // namespace vendas::wtf8
