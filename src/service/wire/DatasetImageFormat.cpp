// The names and types the image format writes, and its date and BCD encodings.
#include "service/wire/DatasetImageFormat.h"

#include <algorithm>
#include <stdexcept>

namespace vendas::image {

using namespace format;

// ===========================================================================
// Names and types

const char* DataTypeName(DataType t) { return t < kDataTypeCount ? kDataTypeNames[t] : "dtUnknown"; }
// An out-of-range state falls back to "rsDetached", a real state name, while DataTypeName falls
// back to "dtUnknown".
const char* RowStateName(RowState s) { return s < kRowStateCount ? kRowStateNames[s] : "rsDetached"; }

// Parser::readValues visits these columns in its last pass, wherever they stand in the column
// list. The two plain string types are counted but not late.
bool IsLateType(DataType t) {
  switch (t) {
    case dtBlob: case dtMemo: case dtWideMemo: case dtXML: case dtHBlob: case dtHMemo:
    case dtWideHMemo: case dtHBFile: case dtByteString:
      return true;
    default:
      return false;
  }
}

// No pass of Parser::readValues visits these columns, so it never records a value for one.
bool IsReferenceType(DataType t) {
  return t == dtRowSetRef || t == dtCursorRef || t == dtRowRef || t == dtArrayRef;
}

// These payloads follow a 32-bit byte length. PayloadSize must give kVariableSize for each type
// listed here; BCD varies in size too, but has an 8-bit length and is handled apart.
bool IsCountedType(DataType t) {
  switch (t) {
    case dtAnsiString: case dtByteString: case dtBlob: case dtMemo: case dtHBlob: case dtHMemo:
    case dtHBFile: case dtWideString: case dtWideMemo: case dtXML: case dtWideHMemo:
      return true;
    default:
      return false;
  }
}

// ===========================================================================
// Dates and BCD

int32_t DateOrdinal(int year, int month, int day) {
  // Days from civil (Howard Hinnant), shifted so that 0001-01-01 is 1.
  const int y = year - (month <= 2);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // The year is counted from March, so a leap day falls at its end: March is month 0, February 11.
  // April gives (153 * 1 + 2) / 5 = 31 days before it.
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t daysFrom1970 = int64_t(era) * 146097 + doe - 719468;
  return static_cast<int32_t>(daysFrom1970 + 719163);
}

void DateFromOrdinal(int32_t ordinal, int& year, int& month, int& day) {
  const int64_t z = int64_t(ordinal) - 719163 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters only on day 146096 of an
  // era, which would otherwise give year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// Writes a byte count that excludes itself, the precision, the sign and scale, then two digits per
// byte, high half first. -12345 at scale 2 gives 05 05 82 12 34 50; zero at scale 0 gives 02 00
// 00.
void PutBcdFromScaled(std::string* dst, int64_t unscaled, int scale) {
  if (scale < 0 || scale > 63) throw std::logic_error("BCD scale out of range");
  const bool negative = unscaled < 0;
  // Negating after the unsigned cast keeps INT64_MIN well defined.
  uint64_t mag = negative ? 0 - static_cast<uint64_t>(unscaled) : static_cast<uint64_t>(unscaled);
  // The digits of the magnitude, padded so that the point has a digit before it.
  char digits[96];
  int n = 0;
  do {
    digits[n++] = static_cast<char>(mag % 10);
    mag /= 10;
  } while (mag != 0);
  while (n < scale + 1) digits[n++] = 0;
  std::reverse(digits, digits + n);
  // Drop the integer part's leading zeros (a lone zero before the point too).
  int first = 0;
  while (first < n - scale && digits[first] == 0) ++first;
  const int precision = n - first;
  const int count = 2 + (precision + 1) / 2;
  PutFixed8(dst, static_cast<uint8_t>(count));
  PutFixed8(dst, static_cast<uint8_t>(precision));
  PutFixed8(dst, static_cast<uint8_t>((negative ? 0x80 : 0) | scale));
  for (int k = 0; k < precision; k += 2) {
    const int hi = digits[first + k];
    const int lo = k + 1 < precision ? digits[first + k + 1] : 0;
    PutFixed8(dst, static_cast<uint8_t>((hi << 4) | lo));
  }
}

}  // namespace vendas::image
