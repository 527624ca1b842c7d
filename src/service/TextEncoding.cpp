/*
 * Converts text between Windows-1252, UTF-16LE and UTF-8 one code point at a time, appending to
 * the caller's string. Both conversions out of UTF-8 and IsValidUtf8 share the strict decoder
 * nextUtf8, so they agree on what counts as malformed. No state survives a call, so a character
 * split over two calls is not joined.
 */
#include "service/TextEncoding.h"

#include <cstdint>

namespace vendas::text {

namespace {

// Windows-1252 bytes 0x80..0x9F; the undefined ones keep their C1 value.
constexpr char16_t kWin1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr char32_t kReplacement = 0xFFFD;

// Does no range check: callers pass at most U+10FFFF and replace surrogates beforehand. Example:
// U+20AC takes the three-byte branch and gives E2 82 AC.
void putUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Low byte first whatever the byte order of the host.
void putUtf16(std::string& out, char16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

// Decodes one code point at s[i]; advances i. Malformed input gives U+FFFD and
// advances by one byte; `ok` tells whether the sequence was well formed.
char32_t nextUtf8(std::string_view s, size_t& i, bool& ok) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  ok = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ok = false;
    ++i;
    return kReplacement;
  }
  // Must precede the loop below, which reads s[i + k] unchecked. A sequence cut off by the end of
  // the text gives one U+FFFD for each byte left.
  if (i + len > s.size()) {
    ok = false;
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ok = false;
      // Only the lead byte is skipped, so a valid character inside the broken sequence survives:
      // E2 82 41 gives U+FFFD, U+FFFD, "A".
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80, and is rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ok = false;
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

}  // namespace

void AppendUtf8FromWin1252(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else if (b < 0xA0) {
      putUtf8(out, kWin1252High[b - 0x80]);
    } else {
      // From A0 up, Windows-1252 values equal the code points, so no table is needed.
      putUtf8(out, b);
    }
  }
}

void AppendUtf8FromUtf16le(std::string& out, std::string_view bytes) {
  const size_t units = bytes.size() / 2;
  auto unitAt = [&](size_t k) {
    // Without the unsigned casts, a negative char would sign-extend and spoil the other half of
    // the unit.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                 (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
  };
  for (size_t k = 0; k < units; ++k) {
    const char16_t u = unitAt(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char16_t lo = unitAt(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Example: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra ++k consumes the
        // low half.
        putUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    putUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : char32_t(u));
  }
}

void AppendUtf16leFromUtf8(std::string& out, std::string_view utf8) {
  size_t i = 0;
  bool ok = true;
  while (i < utf8.size()) {
    const char32_t cp = nextUtf8(utf8, i, ok);
    if (cp >= 0x10000) {
      putUtf16(out, static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      putUtf16(out, static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      putUtf16(out, static_cast<char16_t>(cp));
    }
  }
}

void AppendWin1252FromUtf8(std::string& out, std::string_view utf8) {
  size_t i = 0;
  bool ok = true;
  while (i < utf8.size()) {
    const char32_t cp = nextUtf8(utf8, i, ok);
    // Code points 80..9F are left to the table search: U+0081 is found there and returns to byte
    // 81, but U+0080 is not and becomes '?'.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    char mapped = '?';
    for (int k = 0; k < 32; ++k) {
      if (kWin1252High[k] == cp) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    out.push_back(mapped);
  }
}

bool IsValidUtf8(std::string_view bytes) {
  size_t i = 0;
  bool ok = true;
  while (i < bytes.size()) {
    nextUtf8(bytes, i, ok);
    // Tests the flag and not the returned value, because a well-formed EF BF BD also decodes to
    // U+FFFD.
    if (!ok) return false;
  }
  return true;
}

bool HasNonAscii(std::string_view bytes) {
  for (char c : bytes) {
    // Where char is signed, bytes from 80 up are negative and would never pass this test without
    // the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace vendas::text
