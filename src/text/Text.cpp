/*
 * Converts text between UTF-8, Windows-1252 and UTF-16 one code point at a time. nextUtf8 does all
 * the UTF-8 decoding and appendUtf8 the multi-byte encoding, so the handling of malformed bytes
 * and lone halves starts there. The UTF-16 functions wrap two templates that take their source or
 * sink as a callable, which lets unit strings and little-endian bytes share one pairing rule. No
 * state outlives a call, and the append functions add to what the output string already holds.
 */
#include "text/Text.h"

namespace vendas::text {

namespace {

// Windows-1252 bytes 0x80..0x9F; the undefined ones keep their C1 value.
constexpr char16_t kWin1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr bool isHalf(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }
constexpr bool isHigh(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
constexpr bool isLow(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// The Windows-1252 byte of a character, or '?' when the code page has none.
char win1252Byte(char32_t cp) {
  // These ranges have bytes equal to their code points, so the table is searched only for the
  // rest. U+0081 is in the table and gives byte 0x81, but U+0085 is not, since byte 0x85 stands
  // for U+2026, and so becomes '?'.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (int k = 0; k < 32; ++k) {
    if (kWin1252High[k] == cp) return static_cast<char>(0x80 + k);
  }
  return '?';
}

void putUtf16le(std::string& out, char16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

// Calls emit(code point) for each character of UTF-16 units read by unitAt(0..count);
// a pair forms one character, a lone half is passed on as it is.
template <class UnitAt, class Emit>
void decodeUtf16(size_t count, UnitAt unitAt, Emit emit) {
  for (size_t k = 0; k < count; ++k) {
    const char32_t u = unitAt(k);
    // The bound on k + 1 keeps a high half in the last unit from reading past the end; it is
    // emitted alone.
    if (isHigh(u) && k + 1 < count && isLow(unitAt(k + 1))) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      emit(0x10000 + ((u - 0xD800) << 10) + (unitAt(k + 1) - 0xDC00));
      ++k;
    } else {
      emit(u);
    }
  }
}

// Calls emit(UTF-16 unit) for each unit of UTF-8 text.
template <class Emit>
void encodeUtf16(std::string_view utf8, LoneHalf halves, Emit emit) {
  // The loop has no step of its own: nextUtf8 advances i by at least one byte, even on malformed
  // input.
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = nextUtf8(utf8, i);
    // Halves are judged one by one. A high and a low half, each in its three-byte form, become two
    // U+FFFD under replace, but under keep they land side by side and form a valid pair.
    if (isHalf(cp) && halves == LoneHalf::replace) cp = kReplacement;
    if (cp >= 0x10000) {
      emit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      emit(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(cp));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// UTF-8

char32_t nextUtf8(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so they share
  // the last branch with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end costs one U+FFFD per byte: a final E2 82 gives two.
  if (i + length > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh: C3
      // 41 gives U+FFFD, then 'A'.
      ++i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF) {  // overlong or out of range
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;  // a lone half is returned as it is
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // The recursion ends at once, as U+FFFD takes the three-byte branch.
    appendUtf8(out, kReplacement);
  }
}

bool isValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t at = i;
    const char32_t cp = nextUtf8(bytes, i);
    if (isHalf(cp)) return false;
    // A decoded U+FFFD is genuine only when it was written as EF BF BD.
    if (cp == kReplacement && i - at != 3) return false;
  }
  return true;
}

bool hasNonAscii(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Windows-1252

char32_t win1252Char(unsigned char byte) {
  return (byte >= 0x80 && byte < 0xA0) ? kWin1252High[byte - 0x80] : byte;
}

void appendUtf8FromWin1252(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      appendUtf8(out, win1252Char(b));
    }
  }
}

std::string win1252ToUtf8(std::string_view bytes) {
  std::string out;
  // Just a starting size: a byte such as 0x80 grows to three bytes, and the string then
  // reallocates.
  out.reserve(bytes.size() + bytes.size() / 8);
  appendUtf8FromWin1252(out, bytes);
  return out;
}

void appendWin1252FromUtf8(std::string& out, std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {  // the common case, without decoding
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Malformed input decodes to U+FFFD, which the code page lacks, so each bad byte becomes one
    // '?'.
    out.push_back(win1252Byte(nextUtf8(utf8, i)));
  }
}

std::string utf8ToWin1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  appendWin1252FromUtf8(out, utf8);
  return out;
}

// ---------------------------------------------------------------------------
// UTF-16

std::u16string utf8ToUtf16(std::string_view utf8, LoneHalf halves) {
  std::u16string out;
  // Enough for any input: one to three bytes give at most one unit, and four bytes give two.
  out.reserve(utf8.size());
  encodeUtf16(utf8, halves, [&](char16_t unit) { out += unit; });
  return out;
}

std::string utf16ToUtf8(std::u16string_view units, LoneHalf halves) {
  std::string out;
  out.reserve(units.size());
  decodeUtf16(units.size(), [&](size_t k) { return char32_t(units[k]); }, [&](char32_t cp) {
    appendUtf8(out, isHalf(cp) && halves == LoneHalf::replace ? kReplacement : cp);
  });
  return out;
}

void appendUtf8FromUtf16le(std::string& out, std::string_view bytes) {
  const auto unitAt = [&](size_t k) {
    // The casts come before the shift because a signed char would spread its sign bit over the
    // result; 3D D8 must read as 0xD83D.
    return char32_t(static_cast<unsigned char>(bytes[2 * k]) | (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
  };
  decodeUtf16(bytes.size() / 2, unitAt,
              [&](char32_t cp) { appendUtf8(out, isHalf(cp) ? kReplacement : cp); });
}

void appendUtf16leFromUtf8(std::string& out, std::string_view utf8) {
  encodeUtf16(utf8, LoneHalf::replace, [&](char16_t unit) { putUtf16le(out, unit); });
}

// ---------------------------------------------------------------------------
// ASCII case rules

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool iequals(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool istartsWith(std::string_view text, std::string_view prefix) {
  // An empty prefix matches any text, the empty one included.
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  // Bytes from 0x80 up lie outside the letter ranges, so multi-byte characters pass through
  // intact.
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string toUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upperAscii(c);
  return out;
}

}  // namespace vendas::text
