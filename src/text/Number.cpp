/*
 * Handles decimal numbers as a sign, a string of digits and a scale, the count of those digits
 * that follow the point, so rounding and printing work on digits and not on binary fractions.
 * Parsing yields one canonical form per value: no needless zeros, and zero without sign or scale.
 * Doubles enter through their text, and conversions to double or integer go through the printed
 * text as well.
 */
#include "text/Number.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vendas::text {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Drops leading zeros (one "0" stays) and clears the sign of zero.
void normalize(Decimal& d) {
  // The scale stays as it is, so there may be fewer digits than the scale: 0.05 becomes "5" with
  // scale 2.
  const size_t first = d.digits.find_first_not_of('0');
  if (first == std::string::npos) {
    d.digits = "0";
    d.negative = false;
  } else {
    d.digits.erase(0, first);
  }
}

// Drops the zeros at the end of the fraction, so equal values compare equal.
void dropTrailingZeros(Decimal& d) {
  while (d.scale > 0 && d.digits.size() > 1 && d.digits.back() == '0') {
    d.digits.pop_back();
    --d.scale;
  }
  if (d.digits == "0") d.scale = 0;
}

// Adds one to a string of decimal digits.
void increment(std::string& digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  // Reached only when every digit was 9 and is now 0: "999" turns into "1000".
  digits.insert(digits.begin(), '1');
}

}  // namespace

bool isPlainInteger(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!isDigit(s[i])) return false;
  return true;
}

std::optional<Decimal> parseDecimal(std::string_view s) {
  size_t i = 0;
  Decimal d;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.negative = s[i++] == '-';
  const size_t numberStart = i;
  std::string digits;
  size_t fraction = 0;
  while (i < s.size() && isDigit(s[i])) digits.push_back(s[i++]);
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) digits.push_back(s[i++]), ++fraction;
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, "." does not.
  if (digits.empty()) return std::nullopt;
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negativeExponent = s[i++] == '-';
    if (i == s.size() || !isDigit(s[i])) return std::nullopt;
    while (i < s.size() && isDigit(s[i])) {
      exponent = exponent * 10 + (s[i++] - '0');
      if (exponent > 1000000) return std::nullopt;
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  // Finite as a double, and not so small that a double loses it.
  double value = 0;
  // Starts after the sign because from_chars takes no plus. Out-of-range values such as 1e400 are
  // refused here, which also bounds the zeros appended below.
  const auto r = std::from_chars(s.data() + numberStart, s.data() + s.size(), value);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;

  d.digits = std::move(digits);
  // "1.25e1" has two fraction digits and exponent 1, so scale 1: 12.5. "12e3" gives -3, which
  // becomes three appended zeros.
  long scale = long(fraction) - exponent;
  if (d.digits.find_first_not_of('0') == std::string::npos) scale = 0;
  if (scale < 0) {
    d.digits.append(size_t(-scale), '0');
    scale = 0;
  }
  d.scale = int(scale);
  normalize(d);
  dropTrailingZeros(d);
  return d;
}

std::optional<Decimal> decimalOf(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buf[64];
  // Writes the shortest text that reads back as the same double, so 0.1 becomes exactly 0.1.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  if (r.ec != std::errc()) return std::nullopt;
  return parseDecimal(std::string_view(buf, size_t(r.ptr - buf)));
}

Decimal rounded(const Decimal& d, int scale) {
  Decimal out = d;
  if (out.scale <= scale) {
    out.digits.append(size_t(scale - out.scale), '0');
    out.scale = scale;
    normalize(out);
    return out;
  }
  const size_t cut = size_t(out.scale - scale);
  // Pads so that one digit is left after the cut: 0.05 at scale 0 becomes "005", then "0".
  if (out.digits.size() <= cut) out.digits.insert(0, cut - out.digits.size() + 1, '0');
  // Halves round away from zero, since the sign plays no part: 1.235 at scale 2 gives 1.24, and
  // -1.235 gives -1.24.
  const bool up = out.digits[out.digits.size() - cut] >= '5';
  out.digits.resize(out.digits.size() - cut);
  if (up) increment(out.digits);
  out.scale = scale;
  // Also clears the sign when a small negative value rounds to zero, as -0.04 does at scale 1.
  normalize(out);
  return out;
}

int integerDigits(const Decimal& d) {
  if (d.digits == "0") return 0;
  return std::max(0, int(d.digits.size()) - d.scale);
}

std::string decimalText(const Decimal& d) {
  std::string digits = d.digits;
  // Puts a digit before the point: "5" with scale 2 becomes "005" and prints as 0.05.
  if (digits.size() <= size_t(d.scale)) digits.insert(0, size_t(d.scale) + 1 - digits.size(), '0');
  std::string out = d.negative ? "-" : "";
  out.append(digits, 0, digits.size() - size_t(d.scale));
  if (d.scale > 0) {
    out.push_back('.');
    out.append(digits, digits.size() - size_t(d.scale), std::string::npos);
  }
  return out;
}

double toDouble(const Decimal& d) {
  const std::string s = decimalText(d);
  double value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  return value;
}

std::optional<int64_t> toInt64(const Decimal& d) {
  const std::string s = decimalText(d);
  const size_t point = s.find('.');
  // A fraction of zeros is accepted: 12.00 gives 12, while 12.5 gives no value.
  if (point != std::string::npos && s.find_first_not_of('0', point + 1) != std::string::npos) return std::nullopt;
  const size_t end = point == std::string::npos ? s.size() : point;
  int64_t value = 0;
  const auto r = std::from_chars(s.data(), s.data() + end, value);
  // Values outside the int64_t range give no value.
  if (r.ec != std::errc() || r.ptr != s.data() + end) return std::nullopt;
  return value;
}

}  // namespace vendas::text
