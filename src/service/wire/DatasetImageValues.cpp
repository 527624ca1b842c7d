// A stored row value's text and number, as the intake operations read it.
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "service/wire/DatasetImageFormat.h"

namespace vendas::image {

using namespace format;

// ===========================================================================
// Values as text

namespace {

// The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
// the 24 bytes and its error code needs no test. It writes no terminating zero; r.ptr marks the
// end.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
// Kept apart from appendInt so that values above INT64_MAX print as positive: 18446744073709551615
// has 20 digits and still fits the buffer.
void appendUInt(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
// Takes the last two decimal digits of v, so 7 gives "07" and 123 gives "23". v must not be
// negative, or the characters pushed would not be digits.
void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// General format with `digits` significant digits, '.' as separator, and the
// exponent written as E20 / E-5.
void appendFloat(std::string& out, double v, int digits) {
  // NaN and infinity are handled first because to_chars would spell them in lower case, and the
  // search for 'e' below expects a finite number.
  if (std::isnan(v)) {
    out += "NAN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-INF" : "INF";
    return;
  }
  char buf[64];
  // Works like printf's %g in the C locale: trailing zeros are dropped and very large or small
  // values switch to an exponent. The longest result at 15 digits is well below 64 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
  std::string_view s(buf, r.ptr - buf);
  const size_t e = s.find('e');
  if (e == std::string_view::npos) {
    out.append(s);
    return;
  }
  out.append(s.substr(0, e));
  out.push_back('E');
  std::string_view exp = s.substr(e + 1);
  // to_chars gives the exponent a sign and at least two digits. The plus and the leading zeros go,
  // the minus stays: "1e+20" becomes "1E20" and "1e-05" becomes "1E-5".
  if (!exp.empty() && exp[0] == '-') {
    out.push_back('-');
    exp.remove_prefix(1);
  } else if (!exp.empty() && exp[0] == '+') {
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out.append(exp);
}

// from_chars ignores the locale, so '.' is the separator everywhere. If nothing can be parsed, d
// keeps its 0.
double parseNumber(std::string_view s) {
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

// A decimal from sign, integer digits and fraction digits: no leading zeros
// (one "0" kept), no trailing fraction zeros, no "-0".
std::string decimalText(bool negative, std::string_view intDigits, std::string_view fracDigits) {
  while (intDigits.size() > 1 && intDigits[0] == '0') intDigits.remove_prefix(1);
  // Empty when every digit belongs to the fraction, as in 0.25 stored with scale 2.
  if (intDigits.empty()) intDigits = "0";
  while (!fracDigits.empty() && fracDigits.back() == '0') fracDigits.remove_suffix(1);
  std::string s;
  // Must follow both trimming loops: "-0.00" has by now shrunk to "0" with no fraction and loses
  // its sign, while -0.5 still has a fraction digit and keeps it.
  if (negative && !(intDigits == "0" && fracDigits.empty())) s.push_back('-');
  s.append(intDigits);
  if (!fracDigits.empty()) {
    s.push_back('.');
    s.append(fracDigits);
  }
  return s;
}

// The value of a BCD payload as a decimal text; a digit count beyond the record's
// 64 or a nibble that is not a decimal digit makes it malformed (an error, never a
// value made up from it).
std::string bcdText(std::string_view payload) {
  // The copy has no bound of its own; ToMemValue rejects payloads longer than kMaxBcdBytes before
  // calling. The zero fill lets a shorter payload be read as if its remaining digits were 0.
  unsigned char rec[kMaxBcdBytes] = {};
  std::memcpy(rec, payload.data(), payload.size());
  const int precision = rec[0];
  // Two header bytes are followed by two digits per byte, so this limit also keeps the index rec[2
  // + k / 2] inside the record.
  if (precision > 2 * int(kMaxBcdBytes - 2))
    throw std::runtime_error("Invalid dataset image: malformed dtBCD value (" + std::to_string(precision) + " digits)");
  // The second byte holds the sign in its top bit and the scale in its low six bits: 0x82 means
  // negative with two fraction digits.
  const bool negative = (rec[1] & 0x80) != 0;
  int scale = rec[1] & 0x3F;
  std::string digits;
  for (int k = 0; k < precision; ++k) {
    // Digits are packed high nibble first: digit 0 is the high half of rec[2], digit 3 the low
    // half of rec[3].
    const unsigned char b = rec[2 + k / 2];
    const int digit = k % 2 == 0 ? b >> 4 : b & 0x0F;
    if (digit > 9) throw std::runtime_error("Invalid dataset image: malformed dtBCD value (a digit of " +
                                            std::to_string(digit) + ")");
    digits.push_back(static_cast<char>('0' + digit));
  }
  // Pads on the left so that the split below cannot go negative. The single digit "5" with scale 3
  // becomes "005", is split into "" and "005", and reads 0.005.
  if (static_cast<int>(digits.size()) < scale) digits.insert(0, scale - digits.size(), '0');
  const size_t split = digits.size() - scale;
  return decimalText(negative, std::string_view(digits).substr(0, split), std::string_view(digits).substr(split));
}

// The integer counts ten-thousandths: 12345 is "1.2345" and -15000 is "-1.5".
std::string currencyText(int64_t v) {
  const bool negative = v < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN, which has no
  // positive int64_t counterpart.
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string intDigits = std::to_string(mag / 10000);
  char frac[4];
  uint64_t f = mag % 10000;
  // Filled from the right to keep the leading zeros of the fraction: a remainder of 50 becomes
  // "0050", which decimalText trims to "005".
  for (int k = 3; k >= 0; --k, f /= 10) frac[k] = static_cast<char>('0' + f % 10);
  return decimalText(negative, intDigits, std::string_view(frac, 4));
}

// The platform's day number for 1899-12-30 (its date-time zero).
constexpr int32_t kDateTimeZero = 693594;

void appendDate(std::string& out, int32_t ordinal) {
  int y, m, d;
  DateFromOrdinal(ordinal, y, m, d);
  // The sign is written before the padding, so year -5 reads "-0005" and not "00-5".
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  std::string year = std::to_string(y);
  if (year.size() < 4) out.append(4 - year.size(), '0');
  out += year;
  out.push_back('-');
  append2(out, m);
  out.push_back('-');
  append2(out, d);
}

// ms must be zero or more. Hours do not wrap at 24, only at 100. For example, 45296007 gives
// "12:34:56.007", and a whole second has no fraction part.
void appendTime(std::string& out, int64_t ms) {
  append2(out, static_cast<int>(ms / 3600000 % 100));
  out.push_back(':');
  append2(out, static_cast<int>(ms / 60000 % 60));
  out.push_back(':');
  append2(out, static_cast<int>(ms / 1000 % 60));
  if (ms % 1000 != 0) {
    out.push_back('.');
    const int f = static_cast<int>(ms % 1000);
    out.push_back(static_cast<char>('0' + f / 100));
    append2(out, f % 100);
  }
}

// Reads an 80-bit extended number: a 64-bit mantissa with an explicit integer bit, then 15
// exponent bits and the sign. Precision beyond a double's is rounded away.
double extendedToDouble(const char* p) {
  const uint64_t mantissa = DecodeFixed64(p);
  const uint16_t se = DecodeFixed16(p + 8);
  const bool negative = (se & 0x8000) != 0;
  const int exponent = se & 0x7FFF;
  double v;
  if (exponent == 0x7FFF) {
    // The shift drops the explicit integer bit; if the remaining bits are all zero the value is
    // infinity, otherwise NaN.
    v = (mantissa << 1) == 0 ? HUGE_VAL : NAN;
  } else {
    // The mantissa is read as an integer, 2^63 times its real size, hence the extra -63 beside the
    // bias 16383. For 1.0 the mantissa is 2^63 and the exponent 16383, giving 2^63 * 2^-63.
    v = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
  }
  return negative ? -v : v;
}

// Marks the value as numeric. Booleans, dates and times set v.number directly instead, so they
// carry a number without isNumber.
void numberValue(MemValue& v, double number) {
  v.number = number;
  v.isNumber = true;
}

}  // namespace

MemValue ToMemValue(DataType type, std::string_view payload) {
  const size_t fixed = PayloadSize(type);
  const bool isBcd = type == dtBCD || type == dtFmtBCD;
  // Must come before the switch: the decoders below read at fixed offsets from p without checking
  // the length, and bcdText copies the whole payload into a fixed array.
  if ((fixed != kVariableSize && payload.size() != fixed) || (isBcd && payload.size() > kMaxBcdBytes)) {
    throw std::runtime_error(std::string("Invalid dataset image: malformed ") + DataTypeName(type) + " value");
  }
  MemValue v;
  const char* p = payload.data();
  switch (type) {
    case dtBoolean: {
      // Any non-zero word counts as true; the writer's putBoolean stores 0xFFFF.
      const bool b = DecodeFixed16(p) != 0;
      v.text = b ? "True" : "False";
      v.number = b ? 1 : 0;
      break;
    }
    // Whether plain char is signed depends on the platform, so the cast decides: byte 0xFF is -1
    // here and 255 for dtByte.
    case dtSByte: appendInt(v.text, static_cast<int8_t>(p[0])); numberValue(v, static_cast<int8_t>(p[0])); break;
    case dtByte: appendInt(v.text, static_cast<uint8_t>(p[0])); numberValue(v, static_cast<uint8_t>(p[0])); break;
    case dtInt16: {
      const auto x = static_cast<int16_t>(DecodeFixed16(p));
      appendInt(v.text, x);
      numberValue(v, x);
      break;
    }
    case dtUInt16: appendInt(v.text, DecodeFixed16(p)); numberValue(v, DecodeFixed16(p)); break;
    case dtInt32: {
      const auto x = static_cast<int32_t>(DecodeFixed32(p));
      appendInt(v.text, x);
      numberValue(v, x);
      break;
    }
    case dtUInt32: case dtParentRowRef: appendInt(v.text, DecodeFixed32(p)); numberValue(v, DecodeFixed32(p)); break;
    case dtInt64: {
      const auto x = static_cast<int64_t>(DecodeFixed64(p));
      appendInt(v.text, x);
      // Beyond 2^53 a double cannot hold every integer, so the number may be rounded while the
      // text stays exact.
      numberValue(v, static_cast<double>(x));
      break;
    }
    case dtUInt64: appendUInt(v.text, DecodeFixed64(p)); numberValue(v, static_cast<double>(DecodeFixed64(p))); break;
    case dtSingle: {
      float f;
      std::memcpy(&f, p, 4);
      appendFloat(v.text, f, 7);
      numberValue(v, f);
      break;
    }
    case dtDouble: {
      double d;
      std::memcpy(&d, p, 8);
      appendFloat(v.text, d, 15);
      numberValue(v, d);
      break;
    }
    case dtExtended: {
      const double d = extendedToDouble(p);
      appendFloat(v.text, d, 15);
      numberValue(v, d);
      break;
    }
    case dtCurrency: {
      const auto x = static_cast<int64_t>(DecodeFixed64(p));
      v.text = currencyText(x);
      numberValue(v, static_cast<double>(x) / 10000.0);
      break;
    }
    case dtBCD: case dtFmtBCD:
      v.text = bcdText(payload);
      // The number is parsed from the finished text, so both come from the same digits.
      numberValue(v, parseNumber(v.text));
      break;
    case dtDate: {
      const auto ordinal = static_cast<int32_t>(DecodeFixed32(p));
      appendDate(v.text, ordinal);
      v.number = static_cast<double>(int64_t(ordinal) - kDateTimeZero);  // any ordinal, without overflow
      break;
    }
    case dtTime: {
      const auto ms = static_cast<int32_t>(DecodeFixed32(p));
      // A negative time shows as 00:00:00, because appendTime can only form digits from values of
      // zero or more.
      appendTime(v.text, ms < 0 ? 0 : ms);
      // The number is a fraction of a day: 43200000 ms, noon, gives 0.5.
      v.number = ms / 86400000.0;
      break;
    }
    case dtDateTime: {
      double ms;
      std::memcpy(&ms, p, 8);
      // The limit keeps llround defined and the day count within int32_t: 1e17 / 86400000 is about
      // 1.16e9, below 2^31. Values outside it are shown as the raw number, and v.number is not
      // set.
      if (!std::isfinite(ms) || std::fabs(ms) > 1e17) {
        appendFloat(v.text, ms, 15);
        break;
      }
      const auto total = static_cast<int64_t>(std::llround(ms));
      int64_t days = total / 86400000;
      int64_t rest = total % 86400000;
      // Division truncates toward zero, so times before day 0 need a step back: -1 ms first gives
      // day 0, rest -1, and becomes day -1, rest 86399999.
      if (rest < 0) rest += 86400000, days -= 1;
      appendDate(v.text, static_cast<int32_t>(days));
      v.text.push_back(' ');
      appendTime(v.text, rest);
      v.number = static_cast<double>(days - kDateTimeZero) + rest / 86400000.0;
      break;
    }
    case dtDateTimeStamp: {
      // The layout is six 16-bit fields and a 32-bit millisecond count, 16 bytes in all, in the
      // order ImageWriter::putTimeStamp writes them.
      const auto year = static_cast<int16_t>(DecodeFixed16(p));
      const int month = DecodeFixed16(p + 2), day = DecodeFixed16(p + 4);
      const int hour = DecodeFixed16(p + 6), minute = DecodeFixed16(p + 8), second = DecodeFixed16(p + 10);
      const uint32_t ms = DecodeFixed32(p + 12);
      if (month < 1 || month > 12 || day < 1 || day > 31) {
        // Not a calendar date; show the fields as they are.
        v.text = std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day);
        break;
      }
      const int32_t ordinal = DateOrdinal(year, month, day);
      appendDate(v.text, ordinal);
      v.text.push_back(' ');
      // The remainders keep each part to two digits in the text, whatever the stored fields hold;
      // 64-bit arithmetic is used throughout the sum.
      appendTime(v.text, (int64_t(hour % 100) * 3600 + int64_t(minute % 60) * 60 + second % 60) * 1000 + ms % 1000);
      v.number = (ordinal - kDateTimeZero) + ((hour * 3600 + minute * 60 + second) * 1000.0 + ms % 1000) / 86400000.0;
      break;
    }
    case dtGUID: {
      static const char hex[] = "0123456789ABCDEF";
      auto hexBytes = [&](uint64_t x, int bytes) {
        // Goes from the highest nibble to the lowest, so leading zeros are kept and the width is
        // always two digits per byte.
        for (int k = bytes * 2 - 1; k >= 0; --k) v.text.push_back(hex[(x >> (4 * k)) & 15]);
      };
      v.text = "{";
      hexBytes(DecodeFixed32(p), 4);
      v.text.push_back('-');
      hexBytes(DecodeFixed16(p + 4), 2);
      v.text.push_back('-');
      hexBytes(DecodeFixed16(p + 6), 2);
      v.text.push_back('-');
      // The first three groups are decoded as integers; these last eight bytes are printed in
      // stored order, with a dash after the first two.
      for (int k = 8; k < 16; ++k) {
        if (k == 10) v.text.push_back('-');
        hexBytes(static_cast<unsigned char>(p[k]), 1);
      }
      v.text.push_back('}');
      break;
    }
    case dtAnsiString: case dtMemo: case dtHMemo:
      // Single-byte text is Windows-1252; text that is well-formed UTF-8 with
      // non-ASCII characters comes from a client whose "ANSI" is UTF-8.
      if (text::hasNonAscii(payload) && text::isValidUtf8(payload)) {
        v.text.assign(payload);
      } else {
        // Pure ASCII comes here too, since it is the same in both encodings. A lone 0xE9 is not
        // valid UTF-8 and so becomes the two UTF-8 bytes of U+00E9.
        text::appendUtf8FromWin1252(v.text, payload);
      }
      break;
    case dtWideString: case dtWideMemo: case dtXML: case dtWideHMemo:
      text::appendUtf8FromUtf16le(v.text, payload);
      break;
    case dtObject:
      break;
    default:  // byte strings, blobs, intervals: the bytes as they are
      v.text.assign(payload);
      v.isBytes = true;
      break;
  }
  return v;
}

}  // namespace vendas::image

namespace vendas {

// A table's value is read here, where the value layout is known; MemTable itself
// holds only the image and the index of its values.
std::optional<MemValue> MemRow::operator[](size_t col) const {
  if (col >= data_->types.size()) throw std::out_of_range("memAuxiliar: column index out of range");
  // The row's values are in column order: search for the column.
  const uint32_t* first = data_->cells.data() + data_->rowStarts[row_];
  // Reads one entry past the row's own, so rowStarts needs a closing entry after the last row.
  const uint32_t* last = data_->cells.data() + data_->rowStarts[row_ + 1];
  const std::string_view bytes = data_->image;
  // Halves the half-open range [first, last). This relies on a row's cells ascending by column
  // index, which is not the order ImageWriter stores values in when late types or parent
  // references precede plain columns.
  while (first < last) {
    const uint32_t* mid = first + (last - first) / 2;
    const size_t at = image::ValueColumn(bytes, *mid);
    if (at == col) {
      const auto type = static_cast<image::DataType>(data_->types[col]);
      // Each access decodes the value anew, and a malformed payload throws here, on reading.
      return image::ToMemValue(type, image::ValuePayload(bytes, *mid, type));
    }
    if (at < col) first = mid + 1;
    else last = mid;
  }
  // The row stores nothing for this column. That differs from an empty string, which is returned
  // as a value with empty text.
  return std::nullopt;
}

}  // namespace vendas
