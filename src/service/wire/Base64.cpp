#include "service/wire/Base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace vendas {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineBytes = 57;  // 57 bytes = 19 groups = 76 characters

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

// Writes the four characters of each of `groups` complete three-byte groups.
char* encodeGroups(const unsigned char* p, size_t groups, char* out) {
  for (size_t g = 0; g < groups; ++g, p += 3, out += 4) {
    const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
  return out;
}

// Appends the four characters of the padded last group of 1 or 2 bytes.
void putLastGroup(std::string* dst, const unsigned char* p, size_t n) {
  const uint32_t v = (uint32_t(p[0]) << 16) | (n > 1 ? uint32_t(p[1]) << 8 : 0);
  const char text[4] = {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], n > 1 ? kAlphabet[(v >> 6) & 63] : '=',
                        '='};
  dst->append(text, 4);
}

// Appends the text of `n` bytes that start `lineBytes` bytes into a line; returns
// the bytes of the line after them. Only complete groups: REQUIRES n % 3 == 0 and
// lineBytes % 3 == 0.
// The text is made in a small buffer and appended from there: growing the string
// first would fill megabytes with zeros only to write over them.
size_t putGroups(std::string* dst, const unsigned char* p, size_t n, size_t lineBytes) {
  char text[64 * 78];  // 64 whole lines
  char* out = text;
  while (n > 0) {
    const size_t take = std::min(n, kLineBytes - lineBytes);
    out = encodeGroups(p, take / 3, out);
    p += take;
    n -= take;
    lineBytes += take;
    if (lineBytes == kLineBytes) {
      *out++ = '\r';
      *out++ = '\n';
      lineBytes = 0;
    }
    if (out > text + sizeof text - 78) {
      dst->append(text, size_t(out - text));
      out = text;
    }
  }
  dst->append(text, size_t(out - text));
  return lineBytes;
}

}  // namespace

void PutBase64(std::string* dst, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  dst->reserve(dst->size() + (n + 2) / 3 * 4 + n / kLineBytes * 2);
  const size_t whole = n / 3 * 3;
  putGroups(dst, p, whole, 0);
  if (whole < n) putLastGroup(dst, p + whole, n - whole);
}

namespace {

// Each character of the alphabet as JSON string content writes it: two bytes
// (the second unused but for "/", written \/) and how many of them count.
struct JsonChar {
  char bytes[2];
  unsigned char length;
};
constexpr std::array<JsonChar, 64> makeJsonAlphabet() {
  std::array<JsonChar, 64> t{};
  for (size_t i = 0; i < 64; ++i) t[i] = {{kAlphabet[i], '\0'}, 1};
  t[63] = {{'\\', '/'}, 2};
  return t;
}
constexpr std::array<JsonChar, 64> kJsonAlphabet = makeJsonAlphabet();

inline char* putJsonChar(char* w, uint32_t sextet) {
  const JsonChar& c = kJsonAlphabet[sextet];
  std::memcpy(w, c.bytes, 2);
  return w + c.length;
}

// Writes the escaped characters of `groups` complete groups; the two bytes after
// the last one written may be overwritten.
char* encodeJsonGroups(const unsigned char* p, size_t groups, char* w) {
  for (size_t g = 0; g < groups; ++g, p += 3) {
    const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    w = putJsonChar(w, v >> 18);
    w = putJsonChar(w, (v >> 12) & 63);
    w = putJsonChar(w, (v >> 6) & 63);
    w = putJsonChar(w, v & 63);
  }
  return w;
}

}  // namespace

void PutBase64JsonText(ReplyText& out, std::string_view data) {
  constexpr size_t kLineRoom = 2 * (kLineBytes / 3 * 4) + 4 + 2;  // every character escaped, \r\n, overrun
  constexpr size_t kLinesPerStep = 64;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t lines = data.size() / kLineBytes;
  while (lines > 0) {
    const size_t step = std::min(lines, kLinesPerStep);
    char* const start = out.room(step * kLineRoom);
    char* w = start;
    for (size_t i = 0; i < step; ++i, p += kLineBytes) {
      w = encodeJsonGroups(p, kLineBytes / 3, w);
      std::memcpy(w, "\\r\\n", 4);
      w += 4;
    }
    out.commit(size_t(w - start));
    lines -= step;
  }
  const size_t rest = data.size() % kLineBytes;
  if (rest == 0) return;
  char* const start = out.room(kLineRoom);
  char* w = encodeJsonGroups(p, rest / 3, start);
  if (rest % 3 != 0) {
    std::string last;
    putLastGroup(&last, p + rest / 3 * 3, rest % 3);
    for (char c : last) {
      if (c == '/') *w++ = '\\';
      *w++ = c;
    }
  }
  out.commit(size_t(w - start));
}

void Base64Writer::append(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  while (carried_ > 0 && carried_ < 3 && n > 0) {
    carry_[carried_++] = *p++;
    --n;
  }
  if (carried_ == 3) {
    lineBytes_ = putGroups(&text_, carry_, 3, lineBytes_);
    carried_ = 0;
  }
  const size_t whole = n / 3 * 3;
  lineBytes_ = putGroups(&text_, p, whole, lineBytes_);
  for (size_t i = whole; i < n; ++i) carry_[carried_++] = p[i];
  if (text_.size() >= 64 * 1024) flush();
}

void Base64Writer::finish() {
  if (carried_ > 0) putLastGroup(&text_, carry_, carried_);
  carried_ = 0;
  flush();
}

void Base64Writer::flush() {
  if (text_.empty()) return;
  output_(text_);
  text_.clear();
}

std::string Base64Writer::HeadText(std::string_view head) {
  std::string text;
  putGroups(&text, reinterpret_cast<const unsigned char*>(head.data()), head.size() / 3 * 3, 0);
  if (head.size() / 3 * 3 == kLineBytes) text.resize(text.size() - 2);  // no line break: only the groups
  return text;
}

namespace {

// Decodes text piece by piece: a group may span two pieces.
struct Base64Decoder {
  uint32_t acc = 0;
  int have = 0;

  void feed(std::string_view text, std::string* dst) {
    for (char c : text) {
      const int8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0) continue;
      acc = (acc << 6) | uint32_t(v);
      if (++have == 4) {
        dst->push_back(static_cast<char>(acc >> 16));
        dst->push_back(static_cast<char>(acc >> 8));
        dst->push_back(static_cast<char>(acc));
        acc = 0;
        have = 0;
      }
    }
  }
  void end(std::string* dst) {
    if (have == 2) {
      dst->push_back(static_cast<char>(acc >> 4));
    } else if (have == 3) {
      dst->push_back(static_cast<char>(acc >> 10));
      dst->push_back(static_cast<char>(acc >> 2));
    }
  }
};

}  // namespace

void GetBase64(std::string_view text, std::string* dst) {
  dst->reserve(dst->size() + text.size() / 4 * 3);
  Base64Decoder d;
  d.feed(text, dst);
  d.end(dst);
}

void GetBase64(std::string_view text, const std::function<void(std::string_view)>& output) {
  constexpr size_t kPiece = 64 * 1024;  // characters per piece: at most 48 KB of bytes
  std::string bytes;
  bytes.reserve(kPiece / 4 * 3 + 3);
  Base64Decoder d;
  while (!text.empty()) {
    const size_t n = std::min(kPiece, text.size());
    d.feed(text.substr(0, n), &bytes);
    text.remove_prefix(n);
    if (text.empty()) d.end(&bytes);
    if (!bytes.empty()) output(bytes);
    bytes.clear();
  }
}

}  // namespace vendas
