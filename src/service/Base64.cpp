/*
 * Encodes bytes three at a time into four characters and decodes them through a table built at
 * compile time from the same alphabet string, so the two directions cannot disagree. Both
 * functions append to the caller's string and leave what it already held.
 */
#include "service/Base64.h"

#include <array>
#include <cstdint>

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

// Appends the four characters of one group of 1 to 3 bytes.
void putGroup(std::string* dst, const unsigned char* p, size_t n) {
  const uint32_t v = (uint32_t(p[0]) << 16) | (n > 1 ? uint32_t(p[1]) << 8 : 0) | (n > 2 ? p[2] : 0);
  dst->push_back(kAlphabet[(v >> 18) & 63]);
  dst->push_back(kAlphabet[(v >> 12) & 63]);
  dst->push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
  dst->push_back(n > 2 ? kAlphabet[v & 63] : '=');
}

}  // namespace

void PutBase64(std::string* dst, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  const size_t fullLines = n / kLineBytes;
  // For 58 bytes: 20 groups give 80 characters and the one full line adds 2, so 82.
  dst->reserve(dst->size() + (n + 2) / 3 * 4 + fullLines * 2);
  size_t i = 0;
  for (size_t line = 0; line < fullLines; ++line) {
    for (size_t k = 0; k < kLineBytes; k += 3, i += 3) putGroup(dst, p + i, 3);
    dst->append("\r\n");
  }
  for (; i + 3 <= n; i += 3) putGroup(dst, p + i, 3);
  if (i < n) putGroup(dst, p + i, n - i);
}

void GetBase64(std::string_view text, std::string* dst) {
  dst->reserve(dst->size() + text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;
  for (char c : text) {
    // The cast keeps characters above 127 from becoming a negative index.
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
  // Two leftover characters carry 12 bits, one byte and 4 padding bits to drop: "TQ==" gives 19 *
  // 64 + 16 = 1232, and 1232 >> 4 = 77, "M". Three carry 18 bits: two bytes and 2 padding bits.
  if (have == 2) {
    dst->push_back(static_cast<char>(acc >> 4));
  } else if (have == 3) {
    dst->push_back(static_cast<char>(acc >> 10));
    dst->push_back(static_cast<char>(acc >> 2));
  }
}

}  // namespace vendas
