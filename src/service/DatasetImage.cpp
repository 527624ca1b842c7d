/*
 * Encodes one table into a binary dataset image (header, body of nested objects, name dictionary)
 * and decodes such images. ImageWriter runs as a state machine: begin, then beginRow, beginValues,
 * put calls, endValues and endRow per row, then finish. Names are numbered as they are first used,
 * so the dictionary and the header holding its offset come last. Parser loads that dictionary
 * first, then descends through the body, noting each row value as the offset of its column index.
 * ReadImage copies values out, ReadMemTable keeps the bytes plus an index of offsets, and
 * ToMemValue turns a payload into text and a number.
 */
#include "service/DatasetImage.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "text/Text.h"

namespace vendas::image {

// ===========================================================================
// Names

namespace {

// Indexed by the DataType value, so the order must follow the enum. The strings are also part of
// the format: the writer puts them in the dictionary and readValue looks them up here, ignoring
// case.
constexpr const char* kDataTypeNames[kDataTypeCount] = {
    "dtUnknown", "dtBoolean", "dtSByte", "dtInt16", "dtInt32", "dtInt64", "dtByte", "dtUInt16",
    "dtUInt32", "dtUInt64", "dtSingle", "dtDouble", "dtExtended", "dtCurrency", "dtBCD",
    "dtFmtBCD", "dtDateTime", "dtTime", "dtDate", "dtDateTimeStamp", "dtTimeIntervalFull",
    "dtTimeIntervalYM", "dtTimeIntervalDS", "dtAnsiString", "dtWideString", "dtByteString",
    "dtBlob", "dtMemo", "dtWideMemo", "dtXML", "dtHBlob", "dtHMemo", "dtWideHMemo", "dtHBFile",
    "dtRowSetRef", "dtCursorRef", "dtRowRef", "dtArrayRef", "dtParentRowRef", "dtGUID",
    "dtObject"};

// Indexed by RowState. The exact spelling is what images carry, so altering a string would stop
// readValue from recognising the state in existing images.
constexpr const char* kRowStateNames[kRowStateCount] = {
    "rsInitializing", "rsDetached", "rsInserted", "rsDeleted", "rsModified",
    "rsUnchanged", "rsEditing", "rsCalculating", "rsChecking", "rsDestroying",
    "rsForceWrite", "rsImportingCurent", "rsImportingOriginal", "rsImportingProposed"};

// Attribute and option properties in their write order (bit k = entry k).
constexpr const char* kAttrNames[16] = {
    "Searchable", "AllowNull", "FixedLen", "BlobData", "ReadOnly", "AutoInc", "ROWID", "Default",
    "RowVersion", "Internal", "Calculated", "Volatile", "Unnamed", "Virtual", "Base", "Expr"};
// readColumn turns property positions back into bits by subtraction, so this order and that of
// kAttrNames must stay the same as in its specs table.
constexpr const char* kOptionNames[8] = {"OAllowNull", "OUnique",  "OReadOnly",        "OInUpdate",
                                         "OInWhere",   "OInKey",   "OAfterInsChanged", "OAfterUpdChanged"};

// The position doubles as the ValueSet number and as the index into present, offsets_ and
// Row::values; keepRow relies on 0 being Original and 1 being Current.
constexpr const char* kValueSetNames[3] = {"Original", "Current", "Proposed"};

using text::iequals;

}  // namespace

// A value past the end of the table falls back to a fixed name instead of indexing outside it.
const char* DataTypeName(DataType t) { return t < kDataTypeCount ? kDataTypeNames[t] : "dtUnknown"; }
const char* RowStateName(RowState s) { return s < kRowStateCount ? kRowStateNames[s] : "rsDetached"; }

// Late types are stored after the other values of a row, by the writer's third pass and the last
// loop of readValues. Adding or removing a type here changes the row layout on both sides.
bool IsLateType(DataType t) {
  switch (t) {
    case dtBlob: case dtMemo: case dtWideMemo: case dtXML: case dtHBlob: case dtHMemo:
    case dtWideHMemo: case dtHBFile: case dtByteString:
      return true;
    default:
      return false;
  }
}

// Columns of these types carry no row value: begin gives them no pass position and readValues
// passes over them. dtParentRowRef is not listed because it does have a payload.
bool IsReferenceType(DataType t) {
  return t == dtRowSetRef || t == dtCursorRef || t == dtRowRef || t == dtArrayRef;
}

// The payload of these types is a u32 byte count followed by that many bytes. The set is wider
// than the late types: dtAnsiString and dtWideString are counted but stored among the plain
// values.
bool IsCountedType(DataType t) {
  switch (t) {
    case dtAnsiString: case dtByteString: case dtBlob: case dtMemo: case dtHBlob: case dtHMemo:
    case dtHBFile: case dtWideString: case dtWideMemo: case dtXML: case dtWideHMemo:
      return true;
    default:
      return false;
  }
}

namespace {

// Zero cannot serve as the marker, because dtObject has a real payload size of 0.
constexpr size_t kVariableSize = SIZE_MAX;

// The size of a fixed-size row payload; kVariableSize for the counted types (and
// for types that never carry a payload).
size_t PayloadSize(DataType t) {
  // These sizes must equal what the put methods append, since skipValue advances by them. A time
  // stamp, for example, is six u16 fields and one u32, 12 + 4 = 16 bytes.
  switch (t) {
    case dtObject: return 0;
    case dtSByte: case dtByte: return 1;
    case dtBoolean: case dtInt16: case dtUInt16: return 2;
    case dtInt32: case dtUInt32: case dtSingle: case dtTime: case dtDate: case dtParentRowRef: return 4;
    case dtInt64: case dtUInt64: case dtDouble: case dtCurrency: case dtDateTime: return 8;
    case dtExtended: return 10;
    case dtDateTimeStamp: case dtGUID: return 16;
    case dtTimeIntervalFull: case dtTimeIntervalYM: case dtTimeIntervalDS: return 25;
    default: return kVariableSize;
  }
}

}  // namespace

// ===========================================================================
// Fixed-width little-endian coding

namespace {

void PutFixed8(std::string* dst, uint8_t v) { dst->push_back(static_cast<char>(v)); }
// Bytes are produced by shifting, so the result does not depend on the byte order of the host.
void PutFixed16(std::string* dst, uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  dst->append(b, 2);
}
void PutFixed32(std::string* dst, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  dst->append(b, 4);
}
void PutFixed64(std::string* dst, uint64_t v) {
  // The low half goes first, which keeps the eight bytes little-endian as a whole.
  PutFixed32(dst, static_cast<uint32_t>(v));
  PutFixed32(dst, static_cast<uint32_t>(v >> 32));
}
// The casts to unsigned char stop sign extension: a byte 0x80 in a signed char would otherwise set
// the upper bits of the result. The decoders check no bounds, so the caller must have done so.
uint16_t DecodeFixed16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
uint32_t DecodeFixed32(const char* p) {
  return uint32_t(DecodeFixed16(p)) | (uint32_t(DecodeFixed16(p + 2)) << 16);
}
uint64_t DecodeFixed64(const char* p) {
  return uint64_t(DecodeFixed32(p)) | (uint64_t(DecodeFixed32(p + 4)) << 32);
}

// A property string: u32 byte count, then UTF-16LE.
void PutUtf16String(std::string* dst, std::string_view utf8) {
  // The UTF-16 length is known only after conversion, so a zero count is written first and patched
  // afterwards. "Id" ends up as 04 00 00 00 49 00 64 00.
  const size_t at = dst->size();
  PutFixed32(dst, 0);
  text::appendUtf16leFromUtf8(*dst, utf8);
  // The count covers the text alone, so the four bytes of the count field are subtracted.
  const auto bytes = static_cast<uint32_t>(dst->size() - at - 4);
  for (int k = 0; k < 4; ++k) (*dst)[at + k] = static_cast<char>(bytes >> (8 * k));
}

}  // namespace

// ===========================================================================
// Dates and BCD

int32_t DateOrdinal(int year, int month, int day) {
  // Days from civil (Howard Hinnant), shifted so that 0001-01-01 is 1.
  const int y = year - (month <= 2);
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end. Subtracting 399 for a negative y makes the division round down, which
  // keeps yoe within 0..399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Day of the March-based year, 0 for 1 March. For 30 December, (153 * 9 + 2) / 5 + 29 = 304.
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1899-12-30, era is 4, yoe 299 and doe 109511, so this gives 584388 + 109511 - 719468 =
  // -25569, and the returned ordinal is 693594, the value of kDateTimeZero.
  const int64_t daysFrom1970 = int64_t(era) * 146097 + doe - 719468;
  return static_cast<int32_t>(daysFrom1970 + 719163);
}

// The inverse of DateOrdinal. Ordinal 1 gives z = 306, era 0, yoe 0, doy 306 and mp 10, which
// comes out as day 1, month 1, year 1.
void DateFromOrdinal(int32_t ordinal, int& year, int& month, int& day) {
  const int64_t z = int64_t(ordinal) - 719163 + 719468;
  // Subtracting 146096 before dividing a negative z rounds down, so doe stays within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take the leap days out before dividing by 365. On the last day of an era, doe
  // 146096 becomes 145999 and yields year 399; without them it would yield 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March = 0, so 10 and 11 are January and February, which the last line
  // moves into the next calendar year.
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// Writes a byte count, the number of digits, a byte with the sign in bit 7 and the scale below it,
// then two digits per byte. 12345 with scale 2 becomes 05 05 02 12 34 50; the count leaves out its
// own byte.
void PutBcdFromScaled(std::string* dst, int64_t unscaled, int scale) {
  // A scale up to 63 fits the six bits that bcdText masks out, and padding to scale + 1 digits
  // then needs at most 64 places of the buffer.
  if (scale < 0 || scale > 63) throw std::logic_error("BCD scale out of range");
  const bool negative = unscaled < 0;
  // Negating in unsigned arithmetic also gives the right magnitude for the smallest int64_t, whose
  // negation does not fit the signed type.
  uint64_t mag = negative ? 0 - static_cast<uint64_t>(unscaled) : static_cast<uint64_t>(unscaled);
  // The digits of the magnitude, padded so that the point has a digit before it.
  char digits[96];
  int n = 0;
  do {
    digits[n++] = static_cast<char>(mag % 10);
    mag /= 10;
  } while (mag != 0);
  while (n < scale + 1) digits[n++] = 0;
  // The loop above yields the last digit first, and the padding was added at that end too, so one
  // reversal puts the zeros in front.
  std::reverse(digits, digits + n);
  // Drop the integer part's leading zeros (a lone zero before the point too).
  int first = 0;
  while (first < n - scale && digits[first] == 0) ++first;
  // Zeros after the point are kept. For -5 with scale 2 the digits 0 0 5 lose just the first, so
  // precision is 2 and the bytes are 03 02 82 05. Zero with scale 0 has precision 0 and no digit
  // bytes.
  const int precision = n - first;
  const int count = 2 + (precision + 1) / 2;
  PutFixed8(dst, static_cast<uint8_t>(count));
  PutFixed8(dst, static_cast<uint8_t>(precision));
  PutFixed8(dst, static_cast<uint8_t>((negative ? 0x80 : 0) | scale));
  for (int k = 0; k < precision; k += 2) {
    // The first digit of a pair takes the high nibble. With an odd precision the last low nibble
    // is filled with 0.
    const int hi = digits[first + k];
    const int lo = k + 1 < precision ? digits[first + k + 1] : 0;
    PutFixed8(dst, static_cast<uint8_t>((hi << 4) | lo));
  }
}

// ===========================================================================
// Sinks

void MemoryImageSink::finish(std::string_view header, std::string_view dictionary) {
  // Overwrites the first kHeaderSize bytes, so the image must already have that much room in front
  // of the body. The offset in the header counts on this layout.
  std::memcpy(image.data(), header.data(), kHeaderSize);
  image.append(dictionary);
}

// The dictionary is compressed as a continuation of the body. The header is handed over last
// because its dictionary offset is not known before the whole body has been counted.
void ZlibImageSink::finish(std::string_view header, std::string_view dictionary) {
  deflater_.append(dictionary);
  compressed = deflater_.finish(header);
}

// ===========================================================================
// Writer

namespace {
// A marker stands where the low byte of a property's u16 name index would stand, and readObject
// tells the two apart by that byte alone. That is why nameIndex keeps 254 and 255 out of use.
constexpr uint8_t kObjectBegin = 0xFF;
constexpr uint8_t kObjectEnd = 0xFE;
constexpr size_t kFlushSize = 64 * 1024;
}  // namespace

ImageWriter::ImageWriter(ImageSink& sink) : sink_(sink) {}

// Returns the index of a name, adding it on first use. names_ keeps the order of first use, which
// is the dictionary order, while lookup_ holds the same names sorted for binary search.
uint16_t ImageWriter::nameIndex(std::string_view name) {
  auto it = std::lower_bound(lookup_.begin(), lookup_.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  if (it != lookup_.end() && it->first == name) return it->second;
  // The reader accepts at most 65535 entries, and indices are stored in 16 bits.
  if (names_.size() >= 65535) throw std::runtime_error("dataset image: too many names");
  const auto index = static_cast<uint16_t>(names_.size());
  names_.emplace_back(name);
  // Inserting at the position lower_bound found keeps lookup_ sorted without another search.
  lookup_.insert(it, {std::string(name), index});
  // Indices 254 and 255 read as object markers; reserve them once, right after 253.
  if (index == 253) {
    // The two fillers go into names_ but not into lookup_, so no search returns them, and the next
    // new name gets index 256.
    names_.emplace_back("<end>");
    names_.emplace_back("<begin>");
  }
  return index;
}

// An object is opened by the begin marker and a one-byte name index, whereas property names take
// two bytes. Object names therefore have to enter the dictionary among the first 254 names.
void ImageWriter::beginObject(std::string_view name) {
  const uint16_t index = nameIndex(name);
  if (index > 255) throw std::logic_error("dataset image: object name index above 255");
  PutFixed8(&buf_, kObjectBegin);
  PutFixed8(&buf_, static_cast<uint8_t>(index));
}

void ImageWriter::endObject() { PutFixed8(&buf_, kObjectEnd); }

void ImageWriter::putPropName(std::string_view name) { PutFixed16(&buf_, nameIndex(name)); }

// Like the other typed put methods, this leaves out a value equal to def. The default passed here
// must therefore be what a reader assumes when the property is absent.
void ImageWriter::putStr(std::string_view name, std::string_view v, std::string_view def) {
  if (v == def) return;
  putPropName(name);
  PutUtf16String(&buf_, v);
}

void ImageWriter::putBool(std::string_view name, bool v, bool def) {
  if (v == def) return;
  putPropName(name);
  PutFixed8(&buf_, v ? 1 : 0);
}

void ImageWriter::putI32(std::string_view name, int32_t v, int32_t def) {
  if (v == def) return;
  putPropName(name);
  PutFixed32(&buf_, static_cast<uint32_t>(v));
}

void ImageWriter::putU32(std::string_view name, uint32_t v, uint32_t def) {
  if (v == def) return;
  putPropName(name);
  PutFixed32(&buf_, v);
}

void ImageWriter::putEnum(std::string_view name, std::string_view value, std::string_view def) {
  if (value == def) return;
  // The value's identifier takes its index before the property name does.
  const uint16_t valueIndex = nameIndex(value);
  putPropName(name);
  // In the body the property index still comes first and the value index second, the order in
  // which readObject and readValue consume them.
  PutFixed16(&buf_, valueIndex);
}

// Writes everything up to the first row and leaves Manager, TableList, Table and RowList open.
// finish closes these four, so an object opened or closed here needs a matching change there.
void ImageWriter::begin(const ManagerProps& m, const TableProps& t, std::vector<Column> columns) {
  if (state_ != State::Idle) throw std::logic_error("ImageWriter::begin called twice");
  columns_ = std::move(columns);
  // Row values name their column by a u16 index, and the reader applies the same limit.
  if (columns_.size() > 65535) throw std::runtime_error("dataset image: too many columns");
  // Kept because the journal is written in finish, when the manager properties are no longer at
  // hand.
  updatesRegistry_ = m.updatesRegistry;

  // Row value order: plain columns, parent-row references, late types.
  passPos_.assign(columns_.size(), -1);
  // passOrder_ lists columns in the order values are stored, and passPos_ gives the place of a
  // column in that list. For columns int32, memo, wide string, passOrder_ is 0, 2, 1. readValues
  // walks the same three passes.
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t i = 0; i < columns_.size(); ++i) {
      const DataType dt = columns_[i].dataType;
      // A skipped column keeps position -1. As lastPassPos_ is never below -1, valueIndex then
      // refuses any value for it.
      if (IsReferenceType(dt)) continue;
      const int p = IsLateType(dt) ? 2 : dt == dtParentRowRef ? 1 : 0;
      if (p != pass) continue;
      passPos_[i] = static_cast<int>(passOrder_.size());
      passOrder_.push_back(static_cast<int>(i));
    }
  }

  beginObject("Manager");
  // The name is left out when it equals the object's own name; readManager starts from that same
  // name. Tables and columns follow the same rule.
  if (m.name != "Manager") putStr("Name", m.name);
  putBool("CaseSensitive", m.caseSensitive, true);
  putBool("EnforceConstraints", m.enforceConstraints, true);
  putU32("Locale", m.locale, kDefaultLocale);
  putBool("UpdatesRegistry", m.updatesRegistry, false);
  putBool("Round2Scale", m.round2Scale, false);
  putBool("CheckPrecision", m.checkPrecision, false);
  putBool("StrsTrim2Len", m.strsTrim2Len, false);
  putBool("CheckNotNull", m.checkNotNull, true);
  putBool("CheckReadOnly", m.checkReadOnly, true);

  beginObject("TableList");
  beginObject("Table");
  if (t.name != "Table") putStr("Name", t.name);
  putStr("SourceName", t.sourceName);
  putI32("SourceID", t.sourceId, 0);
  // The default of -1 forces the position 0 to be written.
  putI32("TabID", 0, -1);  // the table's position in the list
  putBool("CaseSensitive", t.caseSensitive, true);
  putBool("EnforceConstraints", t.enforceConstraints, true);
  putU32("Locale", t.locale, kDefaultLocale);
  putI32("MinimumCapacity", t.minimumCapacity, 0);
  putBool("Nested", t.nested, false);
  putBool("Round2Scale", t.round2Scale, false);
  putBool("CheckPrecision", t.checkPrecision, false);
  putBool("StrsTrim2Len", t.strsTrim2Len, false);
  putBool("CheckNotNull", t.checkNotNull, true);
  putBool("CheckReadOnly", t.checkReadOnly, true);
  putI32("InlineDataSize", t.inlineDataSize, kInlineDataSize);

  beginObject("ColumnList");
  for (const Column& c : columns_) writeColumn(c);
  endObject();
  beginObject("ConstraintList");
  endObject();
  beginObject("ViewList");
  endObject();
  beginObject("RowList");
  // The names taken so far are fixed identifiers of objects, properties and data types, far fewer
  // than 256, so beginRow can narrow this index to one byte.
  rowIdx_ = nameIndex("Row");
  state_ = State::Rows;
  // A table with many columns can fill the buffer before the first row.
  flushIfLarge();
}

void ImageWriter::writeColumn(const Column& c) {
  beginObject("Column");
  if (c.name != "Column") putStr("Name", c.name);
  putStr("SourceName", c.sourceName);
  putI32("SourceID", c.sourceId, 0);
  // A dtUnknown column is written without a type, and readColumn refuses such a column.
  putEnum("DataType", DataTypeName(c.dataType), "dtUnknown");
  putI32("Precision", c.precision, 0);
  putI32("Scale", c.scale, 0);
  putI32("Size", c.size, 0);
  for (int k = 0; k < 16; ++k) putBool(kAttrNames[k], (c.attrs >> k) & 1, false);
  // The default is the column's own caAutoInc flag, so the property appears just when the value
  // disagrees with the flag. readColumn undoes this by dropping a value that agrees.
  putBool("AutoIncrement", c.autoIncrementValue(), (c.attrs & caAutoInc) != 0);
  putI32("AutoIncrementSeed", c.autoIncrementSeed, 1);
  putI32("AutoIncrementStep", c.autoIncrementStep, 1);
  if (c.caption != c.name) putStr("Caption", c.caption);
  putStr("Expression", c.expression);
  for (int k = 0; k < 8; ++k) putBool(kOptionNames[k], (c.options >> k) & 1, false);
  putStr("OriginTabName", c.originTabName);
  putStr("OriginColName", c.originColName);
  // An absent source type covers two cases, unknown and equal to the column type; a reader cannot
  // tell them apart.
  if (c.sourceDataType != dtUnknown && c.sourceDataType != c.dataType) {
    putEnum("SourceDataType", DataTypeName(c.sourceDataType), "dtUnknown");
  }
  putI32("SourcePrecision", c.sourcePrecision, 0);
  putI32("SourceScale", c.sourceScale, 0);
  putI32("SourceSize", c.sourceSize, 0);
  putStr("SourceDataTypeName", c.sourceDataTypeName);
  putStr("SourceDirectory", c.sourceDataTypeName);  // the same text again, as the clients write it
  putStr("SourceGenerator", c.sourceGenerator);
  endObject();
}

// Opens a row and writes its header; 0xFFFFFFFF as the id means the row has none. Value sets may
// follow until endRow.
void ImageWriter::beginRow(uint32_t rowId, RowState state, RowState prior) {
  if (state_ != State::Rows) throw std::logic_error("ImageWriter::beginRow out of place");
  PutFixed8(&buf_, kObjectBegin);
  PutFixed8(&buf_, static_cast<uint8_t>(rowIdx_));
  if (rowId != 0xFFFFFFFF) {
    // Zero can mean "not looked up yet", because index 0 already belongs to "Manager", the first
    // name begin takes. Caching the index avoids a search per row.
    if (rowIdIdx_ == 0) rowIdIdx_ = nameIndex("RowID");
    PutFixed16(&buf_, rowIdIdx_);
    PutFixed32(&buf_, rowId);
  }
  putEnum("RowState", RowStateName(state), "rsUnchanged");
  putEnum("RowPriorState", RowStateName(prior), "rsDetached");
  state_ = State::Row;
}

void ImageWriter::beginValues(ValueSet set) {
  if (state_ != State::Row) throw std::logic_error("ImageWriter::beginValues out of place");
  const auto k = static_cast<size_t>(set);
  // A negative entry marks a set whose name has no index yet. The size check is therefore made
  // once per set instead of once per row.
  if (valueSetIdx_[k] < 0) {
    const uint16_t index = nameIndex(kValueSetNames[k]);
    if (index > 255) throw std::logic_error("dataset image: object name index above 255");
    valueSetIdx_[k] = index;
  }
  PutFixed8(&buf_, kObjectBegin);
  PutFixed8(&buf_, static_cast<uint8_t>(valueSetIdx_[k]));
  // The order check starts over, since each value set runs through the passes from the beginning.
  lastPassPos_ = -1;
  state_ = State::Values;
}

// Starts a value with its column index. A column the caller passes over is NULL, since nothing
// else marks a null. The put method used must suit the column's type: it is not compared here, and
// the reader sizes the payload by that type.
void ImageWriter::valueIndex(int col) {
  if (state_ != State::Values) throw std::logic_error("ImageWriter: value outside a value set");
  // Positions must strictly rise, which also rules out a second value for a column. With columns
  // int32, memo, wide string, the order 0, 2, 1 passes, while 1 before 2 throws.
  if (col < 0 || static_cast<size_t>(col) >= columns_.size() || passPos_[col] <= lastPassPos_) {
    throw std::logic_error("ImageWriter: row value out of pass order");
  }
  lastPassPos_ = passPos_[col];
  PutFixed16(&buf_, static_cast<uint16_t>(col));
}

void ImageWriter::putBoolean(int col, bool v) {
  // valueIndex comes first in the put methods because it writes the column index, and it throws
  // before any byte of the value is added.
  valueIndex(col);
  // A boolean takes two bytes, all bits set for true; ToMemValue accepts any nonzero value as
  // true.
  PutFixed16(&buf_, v ? 0xFFFF : 0);
}
void ImageWriter::putInt16(int col, int16_t v) {
  valueIndex(col);
  PutFixed16(&buf_, static_cast<uint16_t>(v));
}
void ImageWriter::putInt32(int col, int32_t v) {
  valueIndex(col);
  PutFixed32(&buf_, static_cast<uint32_t>(v));
}
void ImageWriter::putInt64(int col, int64_t v) {
  valueIndex(col);
  PutFixed64(&buf_, static_cast<uint64_t>(v));
}
void ImageWriter::putSingle(int col, float v) {
  uint32_t bits;
  // Copying the bits keeps the IEEE representation exact without reading the float through a
  // pointer of another type.
  std::memcpy(&bits, &v, 4);
  valueIndex(col);
  PutFixed32(&buf_, bits);
}
void ImageWriter::putDouble(int col, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  valueIndex(col);
  PutFixed64(&buf_, bits);
}
void ImageWriter::putBcdScaled(int col, int64_t unscaled, int scale) {
  valueIndex(col);
  PutBcdFromScaled(&buf_, unscaled, scale);
}
void ImageWriter::putTimeStamp(int col, const TimeStamp& v) {
  valueIndex(col);
  // The field order is the one ToMemValue decodes, and it takes the last field as milliseconds.
  PutFixed16(&buf_, static_cast<uint16_t>(v.year));
  PutFixed16(&buf_, v.month);
  PutFixed16(&buf_, v.day);
  PutFixed16(&buf_, v.hour);
  PutFixed16(&buf_, v.minute);
  PutFixed16(&buf_, v.second);
  PutFixed32(&buf_, v.fractions);
}
void ImageWriter::putBytes(int col, std::string_view bytes) {
  // Checked before valueIndex, so a value that is too long leaves no orphaned column index in the
  // buffer. For the wide text types the bytes must already be UTF-16LE.
  if (bytes.size() > UINT32_MAX) throw std::runtime_error("dataset image: value too long");
  valueIndex(col);
  PutFixed32(&buf_, static_cast<uint32_t>(bytes.size()));
  buf_.append(bytes);
}
void ImageWriter::putRaw(int col, std::string_view payload) {
  // The payload goes in unchanged, so for counted and BCD types it must bring its own length
  // prefix. ValuePayload strips that prefix, so its result can be passed on directly for
  // fixed-size types only.
  valueIndex(col);
  buf_.append(payload);
}

void ImageWriter::endValues() {
  if (state_ != State::Values) throw std::logic_error("ImageWriter::endValues out of place");
  endObject();
  state_ = State::Row;
}

void ImageWriter::endRow() {
  if (state_ != State::Row) throw std::logic_error("ImageWriter::endRow out of place");
  endObject();
  state_ = State::Rows;
  // Rows are handed to the sink whole, so the buffer can exceed the flush size by up to one row.
  flushIfLarge();
}

void ImageWriter::flushIfLarge() {
  if (buf_.size() < kFlushSize) return;
  // The running total is what finish uses to compute the dictionary offset, so body bytes must not
  // reach the sink without being counted here.
  bodySize_ += buf_.size();
  sink_.body(buf_);
  buf_.clear();
}

// Closes the open objects, adds the relation list and the optional journal, then hands over header
// and dictionary. It needs the Rows state, so it cannot run inside a row or a second time.
void ImageWriter::finish(uint32_t savePoint, const std::vector<Change>& changes) {
  if (state_ != State::Rows) throw std::logic_error("ImageWriter::finish out of place");
  endObject();  // RowList
  endObject();  // Table
  endObject();  // TableList
  beginObject("RelationList");
  endObject();
  // Without the registry flag, savePoint and changes are ignored.
  if (updatesRegistry_) {
    beginObject("UpdatesJournal");
    putU32("SavePoint", savePoint, 0);
    beginObject("Changes");
    for (const Change& c : changes) {
      beginObject("Change");
      putI32("TabID", c.tabId, -1);
      putU32("RowID", c.rowId, 0xFFFFFFFF);
      putU32("ChangeNumber", c.changeNumber, 0xFFFFFFFF);
      endObject();
    }
    endObject();
    endObject();
  }
  endObject();  // Manager
  // The remainder goes to the sink whatever its size; flushIfLarge would hold back a small one.
  bodySize_ += buf_.size();
  sink_.body(buf_);
  // Swapping with an empty string gives the memory back, while clear() would keep the capacity.
  std::string().swap(buf_);

  // The dictionary begins right after the body. Its offset is a u32 in the header, so header and
  // body together are limited to what 32 bits can address.
  const uint64_t dictionaryOffset = kHeaderSize + bodySize_;
  if (dictionaryOffset > UINT32_MAX) throw std::runtime_error("dataset image larger than 4 GiB");
  std::string header("ADBS", 4);
  PutFixed16(&header, kWriteVersion);
  PutFixed16(&header, 0);
  PutFixed32(&header, static_cast<uint32_t>(dictionaryOffset));

  std::string dictionary;
  for (const std::string& n : names_) {
    // As with property strings, the length is patched in after conversion, but here it is a u16.
    // "Row" is stored as 06 00 52 00 6F 00 77 00.
    const size_t at = dictionary.size();
    PutFixed16(&dictionary, 0);
    text::appendUtf16leFromUtf8(dictionary, n);
    const size_t bytes = dictionary.size() - at - 2;
    if (bytes > 65535) throw std::runtime_error("dataset image: name too long");
    dictionary[at] = static_cast<char>(bytes & 0xFF);
    dictionary[at + 1] = static_cast<char>(bytes >> 8);
  }
  sink_.finish(header, dictionary);
  state_ = State::Done;
}

// ===========================================================================
// Reader

namespace {

// A bounded cursor over the image. Every Get... checks the limit first and
// reports a fault through fail(), which throws.
class Input {
 public:
  // Positions count from the start of the image, also when a cursor covers just a part of it, so
  // pos() can be stored as an offset and error messages need no adjusting. pos must not exceed
  // limit, or remaining() would wrap.
  Input(std::string_view bytes, size_t pos, size_t limit) : p_(bytes.data()), pos_(pos), limit_(limit) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("Invalid dataset image: " + what + " (offset " + std::to_string(pos_) + ")");
  }
  size_t pos() const { return pos_; }
  size_t remaining() const { return limit_ - pos_; }
  void need(size_t n, const char* what) const {
    // Comparing with the remaining length avoids the sum pos_ + n, which could overflow for a huge
    // n.
    if (remaining() < n) fail(std::string("truncated ") + what);
  }
  uint8_t peek8() const {
    need(1, "object");
    return static_cast<uint8_t>(p_[pos_]);
  }
  // The next u16, if two bytes remain.
  std::optional<uint16_t> peek16() const {
    // Running out of bytes is no error here: visit in readValues uses this to look ahead, and a
    // missing index means there is no value to take.
    if (remaining() < 2) return std::nullopt;
    return DecodeFixed16(p_ + pos_);
  }
  uint8_t GetFixed8(const char* what) {
    need(1, what);
    return static_cast<uint8_t>(p_[pos_++]);
  }
  uint16_t GetFixed16(const char* what) {
    need(2, what);
    const uint16_t v = DecodeFixed16(p_ + pos_);
    pos_ += 2;
    return v;
  }
  uint32_t GetFixed32(const char* what) {
    need(4, what);
    const uint32_t v = DecodeFixed32(p_ + pos_);
    pos_ += 4;
    return v;
  }
  // The result is a view into the image, not a copy, so it is valid for as long as those bytes
  // are.
  std::string_view GetBytes(size_t n, const char* what) {
    need(n, what);
    std::string_view v(p_ + pos_, n);
    pos_ += n;
    return v;
  }

 private:
  const char* p_;
  size_t pos_;
  size_t limit_;
};

// Decides how many bytes a property value takes and how they are decoded. OtherEnum stands for
// enumerations whose name is read but not compared with a list.
enum class Kind { Bool, I32, U32, Str, DataTypeEnum, RowStateEnum, OtherEnum };

// The place of an entry in its specs array is the number onProp receives, so inserting one in the
// middle shifts the cases of the matching switch.
struct PropSpec {
  const char* name;
  Kind kind;
};

// readValue fills just the field that belongs to the property's kind; the others keep these
// defaults.
struct PropValue {
  bool b = false;
  int32_t i = 0;
  uint32_t u = 0;
  std::string s;
  DataType dataType = dtUnknown;
  RowState rowState = rsDetached;
};

// Reads an image in one pass. With `rows` null it keeps everything in `image`;
// otherwise it keeps the first table's properties and columns in `image` and its
// rows, as the intake operations see them, as an index into the image in `rows`
// (tables after the first are read and checked, then dropped).
class Parser {
 public:
  Parser(std::string_view bytes, Image& image, MemTableData* rows)
      : bytes_(bytes), image_(image), rows_(rows), in_(bytes, 0, bytes.size()) {}

  void run();

 private:
  // The returned reference stays valid while the body is read, because dict_ is complete by then
  // and no longer grows.
  const std::string& dictName(uint16_t index) {
    if (index >= dict_.size()) in_.fail("name index " + std::to_string(index) + " outside the dictionary");
    return dict_[index];
  }

  // Reads the properties and child objects of the object just begun, until its end
  // marker. Each object kind accepts only its own child kinds, so nesting is
  // bounded by the fixed tree (at most six levels) and input cannot drive the
  // recursion deeper. `onProp` receives (index into specs, value); `onChild` reads a child object's
  // content (its begin marker is already consumed) and must consume its end marker.
  template <size_t N, class OnProp, class OnChild>
  void readObject(std::string_view objectName, const PropSpec (&specs)[N], OnProp onProp, OnChild onChild);

  PropValue readValue(Kind kind, const std::string& propName);
  void readManager();
  void readTableList();
  void readTable(size_t position);
  void readColumn(Column& c);
  void readConstraintList();
  void readViewList();
  void readRowList(Table& t, size_t position);
  void readRow(Table& t, size_t position);
  void keepRow(Table& t, size_t position, const Row& row, const std::array<bool, 3>& present);
  void readValues(const Table& t, std::vector<uint32_t>& offsets);
  void skipValue(DataType type);
  void readRelationList();
  void readJournal(bool managerLevel);
  void readChanges(bool managerLevel);
  void readChange(bool managerLevel);

  std::string_view bytes_;
  Image& image_;
  MemTableData* rows_;
  Input in_;
  std::vector<std::string> dict_;
  // Counts dropped tables too, so that only the first table gets position 0.
  size_t tablesRead_ = 0;
  Table dropped_;  // a table after the first, when only the first is kept
  // Reused from row to row to spare allocations. A set missing from the current row still holds
  // offsets of an earlier one, so the present flags must be consulted first.
  std::array<std::vector<uint32_t>, 3> offsets_;  // the current row's values, per value set
};

template <size_t N, class OnProp, class OnChild>
void Parser::readObject(std::string_view objectName, const PropSpec (&specs)[N], OnProp onProp,
                        OnChild onChild) {
  for (;;) {
    // One byte decides: end marker, begin marker, or else the low byte of a property index, which
    // is why it is only peeked at and not consumed.
    const uint8_t b = in_.peek8();
    if (b == kObjectEnd) {
      in_.GetFixed8("object end");
      return;
    }
    if (b == kObjectBegin) {
      in_.GetFixed8("object");
      const std::string& child = dictName(in_.GetFixed8("object name"));
      onChild(child);
      continue;
    }
    const std::string& name = dictName(in_.GetFixed16("property name"));
    size_t k = 0;
    while (k < N && !iequals(specs[k].name, name)) ++k;
    // A property carries no length, so an unknown one cannot be skipped and reading has to stop.
    if (k == N) in_.fail("unknown property '" + name + "' in '" + std::string(objectName) + "'");
    onProp(k, readValue(specs[k].kind, name));
  }
}

PropValue Parser::readValue(Kind kind, const std::string& propName) {
  PropValue v;
  switch (kind) {
    case Kind::Bool:
      v.b = in_.GetFixed8("boolean") != 0;
      break;
    case Kind::I32:
      v.i = static_cast<int32_t>(in_.GetFixed32("integer"));
      break;
    case Kind::U32:
      v.u = in_.GetFixed32("integer");
      break;
    case Kind::Str: {
      const uint32_t n = in_.GetFixed32("string length");
      if (n % 2 != 0) in_.fail("odd UTF-16 byte count in '" + propName + "'");
      // GetBytes checks the count against the remaining bytes before anything is converted, so a
      // huge count fails without a large allocation.
      text::appendUtf8FromUtf16le(v.s, in_.GetBytes(n, "string"));
      break;
    }
    case Kind::DataTypeEnum: {
      const std::string& id = dictName(in_.GetFixed16("enumeration"));
      // The position of the name in the table is the enum value itself, which ties this search to
      // the order of kDataTypeNames.
      int t = 0;
      while (t < kDataTypeCount && !iequals(kDataTypeNames[t], id)) ++t;
      if (t == kDataTypeCount) in_.fail("unknown data type '" + id + "'");
      v.dataType = static_cast<DataType>(t);
      break;
    }
    case Kind::RowStateEnum: {
      const std::string& id = dictName(in_.GetFixed16("enumeration"));
      int s = 0;
      while (s < kRowStateCount && !iequals(kRowStateNames[s], id)) ++s;
      if (s == kRowStateCount) in_.fail("unknown row state '" + id + "'");
      v.rowState = static_cast<RowState>(s);
      break;
    }
    case Kind::OtherEnum:
      v.s = dictName(in_.GetFixed16("enumeration"));
      break;
  }
  return v;
}

void Parser::run() {
  if (bytes_.size() < kHeaderSize || bytes_.substr(0, 4) != "ADBS") {
    throw std::runtime_error("Invalid dataset image: not a binary dataset image (bad magic or too short)");
  }
  // The cursor starts after the four magic bytes and is limited to the header.
  in_ = Input(bytes_, 4, kHeaderSize);
  image_.version = in_.GetFixed16("header");
  in_.GetFixed16("header");  // padding, arbitrary
  const uint32_t dictionaryOffset = in_.GetFixed32("header");
  if (image_.version < kMinReadVersion || image_.version > kMaxReadVersion) {
    throw std::runtime_error("Invalid dataset image: unsupported version " + std::to_string(image_.version));
  }
  // An offset equal to the image size is accepted and means an empty dictionary; reading the root
  // name then fails. An offset inside the header is refused because it would leave no place for
  // the body.
  if (dictionaryOffset < kHeaderSize || dictionaryOffset > bytes_.size()) {
    throw std::runtime_error("Invalid dataset image: dictionary offset " + std::to_string(dictionaryOffset) +
                             " outside the image of " + std::to_string(bytes_.size()) + " bytes");
  }

  // The dictionary runs to the end of the image.
  in_ = Input(bytes_, dictionaryOffset, bytes_.size());
  // Entries have no count in front, so the loop runs until the bytes are used up. An entry cut
  // short fails in GetFixed16 or GetBytes.
  while (in_.remaining() > 0) {
    if (dict_.size() >= 65535) in_.fail("too many dictionary entries");
    const uint16_t n = in_.GetFixed16("dictionary entry");
    if (n % 2 != 0) in_.fail("odd UTF-16 byte count in a dictionary entry");
    std::string name;
    text::appendUtf8FromUtf16le(name, in_.GetBytes(n, "dictionary entry"));
    dict_.push_back(std::move(name));
  }

  // The body must be read after the dictionary, since its objects refer to names by index. The
  // limit is the start of the dictionary, so an object without an end marker fails as truncated
  // instead of running on into the names.
  in_ = Input(bytes_, kHeaderSize, dictionaryOffset);
  if (in_.GetFixed8("object") != kObjectBegin) in_.fail("the body does not start with an object");
  const std::string& root = dictName(in_.GetFixed8("object name"));
  if (!iequals(root, "Manager")) in_.fail("expected object 'Manager', found '" + root + "'");
  readManager();
  // Whatever follows the manager object is not read, as the platform reader does.
}

void Parser::readManager() {
  static const PropSpec specs[] = {
      {"Name", Kind::Str},         {"CaseSensitive", Kind::Bool},   {"EnforceConstraints", Kind::Bool},
      {"Locale", Kind::U32},       {"UpdatesRegistry", Kind::Bool}, {"Round2Scale", Kind::Bool},
      {"CheckPrecision", Kind::Bool}, {"StrsTrim2Len", Kind::Bool}, {"CheckNotNull", Kind::Bool},
      {"CheckReadOnly", Kind::Bool}};
  ManagerProps& m = image_.manager;
  // The writer omits a name equal to this, so it is set before reading and replaced if the
  // property appears.
  m.name = "Manager";
  readObject(
      "Manager", specs,
      [&](size_t k, PropValue v) {
        switch (k) {
          case 0: m.name = std::move(v.s); break;
          case 1: m.caseSensitive = v.b; break;
          case 2: m.enforceConstraints = v.b; break;
          case 3: m.locale = v.u; break;
          case 4: m.updatesRegistry = v.b; break;
          case 5: m.round2Scale = v.b; break;
          case 6: m.checkPrecision = v.b; break;
          case 7: m.strsTrim2Len = v.b; break;
          case 8: m.checkNotNull = v.b; break;
          case 9: m.checkReadOnly = v.b; break;
        }
      },
      [&](const std::string& child) {
        if (iequals(child, "TableList")) {
          readTableList();
        } else if (iequals(child, "RelationList")) {
          readRelationList();
        } else if (iequals(child, "UpdatesJournal")) {
          readJournal(true);
        } else {
          in_.fail("unexpected object '" + child + "' in 'Manager'");
        }
      });
}

void Parser::readTableList() {
  // C++ has no zero-length arrays, so an object without properties passes one dummy entry, and
  // onProp fails should it ever match.
  static const PropSpec none[] = {{"", Kind::Bool}};
  readObject("TableList", none, [&](size_t, PropValue) { in_.fail("unexpected property in 'TableList'"); },
             [&](const std::string& child) {
               if (!iequals(child, "Table")) in_.fail("unexpected object '" + child + "' in 'TableList'");
               // The counter is raised before the table is read, so the next table in the list
               // gets the next position.
               readTable(tablesRead_++);
             });
}

void Parser::readTable(size_t position) {
  static const PropSpec specs[] = {
      {"Name", Kind::Str},           {"SourceName", Kind::Str},        {"SourceID", Kind::I32},
      {"TabID", Kind::I32},          {"CaseSensitive", Kind::Bool},    {"EnforceConstraints", Kind::Bool},
      {"Locale", Kind::U32},         {"MinimumCapacity", Kind::I32},   {"Nested", Kind::Bool},
      {"Round2Scale", Kind::Bool},   {"CheckPrecision", Kind::Bool},   {"StrsTrim2Len", Kind::Bool},
      {"CheckNotNull", Kind::Bool},  {"CheckReadOnly", Kind::Bool},    {"InlineDataSize", Kind::I32}};
  // Nothing else is added to the table list while this table is read.
  Table& table = (!rows_ || position == 0) ? image_.tables.emplace_back() : (dropped_ = Table());
  // Objects have no stored length to jump over, so a table that will be dropped is parsed and
  // checked in full as well. Its dropped_ slot is reset first, so that no columns of the table
  // before it remain.
  table.props.name = "Table";
  // The rows are read against the columns: one column list, before any row.
  bool columnsRead = false, rowsRead = false;
  readObject(
      "Table", specs,
      [&](size_t k, PropValue v) {
        TableProps& t = table.props;
        switch (k) {
          case 0: t.name = std::move(v.s); break;
          case 1: t.sourceName = std::move(v.s); break;
          case 2: t.sourceId = v.i; break;
          case 3: t.tabId = v.i; break;
          case 4: t.caseSensitive = v.b; break;
          case 5: t.enforceConstraints = v.b; break;
          case 6: t.locale = v.u; break;
          case 7: t.minimumCapacity = v.i; break;
          case 8: t.nested = v.b; break;
          case 9: t.round2Scale = v.b; break;
          case 10: t.checkPrecision = v.b; break;
          case 11: t.strsTrim2Len = v.b; break;
          case 12: t.checkNotNull = v.b; break;
          case 13: t.checkReadOnly = v.b; break;
          case 14: t.inlineDataSize = v.i; break;
        }
      },
      [&](const std::string& child) {
        if (iequals(child, "ColumnList")) {
          if (rowsRead) in_.fail("'ColumnList' after the rows of 'Table'");
          if (columnsRead) in_.fail("a second 'ColumnList' in 'Table'");
          columnsRead = true;
          static const PropSpec listSpecs[] = {{"InlineDataSize", Kind::I32}};
          // InlineDataSize is also accepted as a property of the column list and sets the same
          // table field.
          readObject(
              "ColumnList", listSpecs, [&](size_t, PropValue v) { table.props.inlineDataSize = v.i; },
              [&](const std::string& item) {
                if (!iequals(item, "Column")) in_.fail("unexpected object '" + item + "' in 'ColumnList'");
                if (table.columns.size() >= 65535) in_.fail("too many columns");
                // The column is built in place; no other column is added while readColumn runs, so
                // the reference stays valid.
                table.columns.emplace_back();
                readColumn(table.columns.back());
              });
        } else if (iequals(child, "ConstraintList")) {
          readConstraintList();
        } else if (iequals(child, "ViewList")) {
          readViewList();
        } else if (iequals(child, "RowList") || iequals(child, "TableRowList")) {
          // Without the column types the size of a row value is unknown and the rows could not be
          // read.
          if (!columnsRead) in_.fail("rows before the 'ColumnList' of 'Table'");
          if (rowsRead) in_.fail("a second row list in 'Table'");
          rowsRead = true;
          readRowList(table, position);
        } else if (iequals(child, "UpdatesJournal")) {
          // A journal inside a table is checked but leaves no trace in the image.
          readJournal(false);
        } else {
          in_.fail("unexpected object '" + child + "' in 'Table'");
        }
      });
}

void Parser::readColumn(Column& c) {
  static const PropSpec specs[] = {
      {"Name", Kind::Str}, {"SourceName", Kind::Str}, {"SourceID", Kind::I32},
      {"DataType", Kind::DataTypeEnum}, {"Precision", Kind::I32}, {"Scale", Kind::I32}, {"Size", Kind::I32},
      // 7..22: attributes
      {"Searchable", Kind::Bool}, {"AllowNull", Kind::Bool}, {"FixedLen", Kind::Bool}, {"BlobData", Kind::Bool},
      {"ReadOnly", Kind::Bool}, {"AutoInc", Kind::Bool}, {"ROWID", Kind::Bool}, {"Default", Kind::Bool},
      {"RowVersion", Kind::Bool}, {"Internal", Kind::Bool}, {"Calculated", Kind::Bool}, {"Volatile", Kind::Bool},
      {"Unnamed", Kind::Bool}, {"Virtual", Kind::Bool}, {"Base", Kind::Bool}, {"Expr", Kind::Bool},
      // 23..
      {"AutoIncrement", Kind::Bool}, {"AutoIncrementSeed", Kind::I32}, {"AutoIncrementStep", Kind::I32},
      {"Caption", Kind::Str}, {"Expression", Kind::Str},
      // 28..35: options
      {"OAllowNull", Kind::Bool}, {"OUnique", Kind::Bool}, {"OReadOnly", Kind::Bool}, {"OInUpdate", Kind::Bool},
      {"OInWhere", Kind::Bool}, {"OInKey", Kind::Bool}, {"OAfterInsChanged", Kind::Bool},
      {"OAfterUpdChanged", Kind::Bool},
      // 36..
      {"OriginTabName", Kind::Str}, {"OriginColName", Kind::Str}, {"OriginName", Kind::Str},
      {"SourceDataType", Kind::DataTypeEnum}, {"SourcePrecision", Kind::I32}, {"SourceScale", Kind::I32},
      {"SourceSize", Kind::I32}, {"SourceDataTypeName", Kind::Str}, {"SourceDirectory", Kind::Str},
      {"SourceGenerator", Kind::Str}};
  c.name = "Column";
  readObject(
      "Column", specs,
      [&](size_t k, PropValue v) {
        // Entries 7..22 map to bits 0..15 in the order of kAttrNames: "ReadOnly" is entry 11 and
        // sets bit 4. An explicit false clears the bit, so a repeated property takes its last
        // value.
        if (k >= 7 && k <= 22) {
          const uint32_t bit = 1u << (k - 7);
          c.attrs = v.b ? (c.attrs | bit) : (c.attrs & ~bit);
          return;
        }
        // The same mapping for options: "OInKey" is entry 33 and sets bit 5, its place in
        // kOptionNames.
        if (k >= 28 && k <= 35) {
          const uint32_t bit = 1u << (k - 28);
          c.options = v.b ? (c.options | bit) : (c.options & ~bit);
          return;
        }
        switch (k) {
          case 0: c.name = std::move(v.s); break;
          case 1: c.sourceName = std::move(v.s); break;
          case 2: c.sourceId = v.i; break;
          case 3: c.dataType = v.dataType; break;
          case 4: c.precision = v.i; break;
          case 5: c.scale = v.i; break;
          case 6: c.size = v.i; break;
          case 23: c.autoIncrement = v.b; break;
          case 24: c.autoIncrementSeed = v.i; break;
          case 25: c.autoIncrementStep = v.i; break;
          case 26: c.caption = std::move(v.s); break;
          case 27: c.expression = std::move(v.s); break;
          case 36: c.originTabName = std::move(v.s); break;
          case 37: c.originColName = std::move(v.s); break;
          // OriginName fills the same field as OriginColName; if both appear, the later one
          // stands.
          case 38: c.originColName = std::move(v.s); break;
          case 39: c.sourceDataType = v.dataType; break;
          case 40: c.sourcePrecision = v.i; break;
          case 41: c.sourceScale = v.i; break;
          case 42: c.sourceSize = v.i; break;
          case 43: c.sourceDataTypeName = std::move(v.s); break;
          // The value has been consumed by readValue already, as it must be to keep the cursor
          // aligned, and is then ignored.
          case 44: break;  // repeats SourceDataTypeName
          case 45: c.sourceGenerator = std::move(v.s); break;
        }
      },
      [&](const std::string& child) { in_.fail("unexpected object '" + child + "' in 'Column'"); });
  // Rows are decoded by column type, so a column without one is refused before any row is reached.
  if (c.dataType == dtUnknown) in_.fail("column '" + c.name + "' has no data type");
  // This has to wait until the column is complete, since properties may come in any order and the
  // flag may follow the value. What just repeats the flag is treated as absent.
  if (c.autoIncrement && *c.autoIncrement == ((c.attrs & caAutoInc) != 0)) c.autoIncrement.reset();
}

void Parser::readConstraintList() {
  static const PropSpec listSpecs[] = {{"Enforce", Kind::Bool}};
  // One table serves the three constraint kinds, so a property of one kind is also accepted in
  // another. The list exists to know the size of each value.
  static const PropSpec specs[] = {
      {"Name", Kind::Str}, {"Enforce", Kind::Bool}, {"Rely", Kind::Bool}, {"CheckTime", Kind::OtherEnum},
      {"Message", Kind::Str}, {"ColumnNames", Kind::Str}, {"NoCase", Kind::Bool}, {"NullFirst", Kind::Bool},
      {"DescNullLast", Kind::Bool}, {"Descending", Kind::Bool}, {"Unique", Kind::Bool}, {"Primary", Kind::Bool},
      {"NoSymbols", Kind::Bool}, {"RelatedColumnNames", Kind::Str}, {"RelatedTableName", Kind::Str},
      {"DeleteRule", Kind::OtherEnum}, {"InsertRule", Kind::OtherEnum}, {"UpdateRule", Kind::OtherEnum},
      {"AcceptRejectRule", Kind::OtherEnum}, {"FieldValueRequired", Kind::Bool}, {"ParentMessage", Kind::Str},
      {"Expression", Kind::Str}};
  // Constraints are parsed for validity and otherwise ignored: uploads are read
  // as plain rows.
  readObject("ConstraintList", listSpecs, [](size_t, PropValue) {}, [&](const std::string& child) {
    if (!iequals(child, "UniqueConstraint") && !iequals(child, "ForeignKeyConstraint") &&
        !iequals(child, "CheckConstraint")) {
      in_.fail("unexpected object '" + child + "' in 'ConstraintList'");
    }
    readObject(child, specs, [](size_t, PropValue) {}, [&](const std::string& inner) {
      in_.fail("unexpected object '" + inner + "' in '" + child + "'");
    });
  });
}

void Parser::readViewList() {
  static const PropSpec none[] = {{"", Kind::Bool}};
  readObject("ViewList", none, [&](size_t, PropValue) { in_.fail("unexpected property in 'ViewList'"); },
             [&](const std::string& child) {
               // An empty view list passes; any entry in it stops the reading.
               in_.fail("saved views ('" + child + "' in 'ViewList') are not supported");
             });
}

void Parser::readRowList(Table& t, size_t position) {
  static const PropSpec none[] = {{"", Kind::Bool}};
  readObject("RowList", none, [&](size_t, PropValue) { in_.fail("unexpected property in 'RowList'"); },
             [&](const std::string& child) {
               if (!iequals(child, "Row")) in_.fail("unexpected object '" + child + "' in 'RowList'");
               readRow(t, position);
             });
}

void Parser::readRow(Table& t, size_t position) {
  static const PropSpec specs[] = {
      {"RowID", Kind::U32}, {"RowState", Kind::RowStateEnum}, {"RowPriorState", Kind::RowStateEnum}};
  Row row;
  std::array<bool, 3> present{};
  readObject(
      "Row", specs,
      [&](size_t k, PropValue v) {
        switch (k) {
          case 0: row.rowId = v.u; break;
          case 1: row.state = v.rowState; break;
          case 2: row.priorState = v.rowState; break;
        }
      },
      [&](const std::string& child) {
        for (size_t k = 0; k < 3; ++k) {
          if (iequals(child, kValueSetNames[k])) {
            present[k] = true;  // a repeated value set replaces the earlier one
            readValues(t, offsets_[k]);
            return;
          }
        }
        if (iequals(child, "Exception")) in_.fail("rows carrying an update error are not supported");
        in_.fail("unexpected object '" + child + "' in 'Row'");
      });
  // The row is kept only after its end marker, because its state may be stored after its value
  // sets and a set may be replaced.
  keepRow(t, position, row, present);
}

void Parser::keepRow(Table& t, size_t position, const Row& header, const std::array<bool, 3>& present) {
  if (!rows_) {
    // Full mode: the values are copied into the row, so the resulting Image does not depend on the
    // input bytes.
    Row& row = t.rows.emplace_back(header);
    for (size_t k = 0; k < 3; ++k) {
      if (!present[k]) continue;
      // One slot per column. Columns without an offset are left untouched in the loop below and so
      // stay without a value.
      Row::Values& values = row.values[k].emplace(t.columns.size());
      for (const uint32_t at : offsets_[k]) {
        const uint16_t col = ValueColumn(bytes_, at);
        values[col] = std::string(ValuePayload(bytes_, at, t.columns[col].dataType));
      }
    }
    return;
  }
  // Only the first table's rows, as the intakes see them: deleted rows left out,
  // the current values, else the original ones.
  if (position != 0 || header.state == rsDeleted) return;
  // Current is preferred, then Original; 3 means neither is present. Such a row adds no cells but
  // still gets its rowStarts entry below, so it counts as a row without values.
  const size_t set = present[1] ? 1 : present[0] ? 0 : 3;
  if (set < 3) {
    const size_t first = rows_->cells.size();
    // cells holds offsets of the chosen rows back to back; first marks where this row begins, so
    // the sort does not touch earlier rows.
    rows_->cells.insert(rows_->cells.end(), offsets_[set].begin(), offsets_[set].end());
    // In column order (they come in pass order), for the lookup by column.
    std::sort(rows_->cells.begin() + std::ptrdiff_t(first), rows_->cells.end(),
              [&](uint32_t a, uint32_t b) { return ValueColumn(bytes_, a) < ValueColumn(bytes_, b); });
  }
  // Row bounds are stored as u32 positions in cells, so the total has to stay below that limit.
  if (rows_->cells.size() >= UINT32_MAX) in_.fail("too many values");
  // Stores where the next row would begin. With the leading 0 from ReadMemTable, two rows of 3 and
  // 2 values give 0, 3, 5, and row r covers cells from entry r up to entry r + 1.
  rows_->rowStarts.push_back(static_cast<uint32_t>(rows_->cells.size()));
}

void Parser::readValues(const Table& t, std::vector<uint32_t>& offsets) {
  // Values come in pass order; a column whose index is not next is NULL. The
  // object-marker bytes cannot be used to find the end here: a column index may
  // have FE or FF as its low byte. Each value is kept as the offset of its
  // column index; its payload is checked here and read from there later.
  offsets.clear();
  auto visit = [&](size_t i) {
    // Looks at the next u16 without consuming it, so on a mismatch the cursor stays put and the
    // next candidate column is compared with the same bytes.
    const std::optional<uint16_t> next = in_.peek16();
    if (!next || *next != i) return;
    // The offset fits in 32 bits because the body ends at the dictionary offset, itself a u32.
    offsets.push_back(static_cast<uint32_t>(in_.pos()));
    in_.GetFixed16("column index");
    // Checks that the whole payload lies inside the body, which is what lets ValueColumn and
    // ValuePayload read from this offset without checks of their own.
    skipValue(t.columns[i].dataType);
  };
  // From version 15 on, parent-row references have their own pass after the plain columns. In
  // earlier versions they sit among the plain columns in column order, so the first loop takes
  // them.
  const bool parentRefPass = image_.version >= 15;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const DataType dt = t.columns[i].dataType;
    if (!IsLateType(dt) && !IsReferenceType(dt) && (dt != dtParentRowRef || !parentRefPass)) visit(i);
  }
  if (parentRefPass) {
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (t.columns[i].dataType == dtParentRowRef) visit(i);
    }
  }
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (IsLateType(t.columns[i].dataType)) visit(i);
  }
  // If a value is left over, its index byte stands here instead of the end marker, which shows
  // that it was out of order or named a column not on the list.
  if (in_.GetFixed8("end of row values") != kObjectEnd) {
    in_.fail("row values out of order or of an unknown column");
  }
}

void Parser::skipValue(DataType type) {
  // Fixed sizes cover a payload of 0 bytes as well: for dtObject nothing but the column index is
  // stored.
  const size_t fixed = PayloadSize(type);
  if (fixed != kVariableSize) {
    in_.GetBytes(fixed, "value");
    return;
  }
  switch (type) {
    case dtBCD: case dtFmtBCD: {
      const uint8_t n = in_.GetFixed8("BCD length");
      // bcdText copies the payload into a buffer of kMaxBcdBytes, so a longer value has to be
      // stopped here.
      if (n > kMaxBcdBytes) in_.fail("BCD value of " + std::to_string(n) + " bytes (at most 34)");
      in_.GetBytes(n, "BCD value");
      return;
    }
    default:
      if (!IsCountedType(type)) in_.fail(std::string("a value of type ") + DataTypeName(type) + " cannot be read");
      // The inner call is evaluated first, so the count is consumed before GetBytes takes the
      // bytes behind it.
      in_.GetBytes(in_.GetFixed32("value length"), "value");
      return;
  }
}

void Parser::readRelationList() {
  static const PropSpec none[] = {{"", Kind::Bool}};
  static const PropSpec specs[] = {
      {"Name", Kind::Str}, {"ChildTable", Kind::Str}, {"ChildKeyConstraint", Kind::Str},
      {"ChildColumnNames", Kind::Str}, {"Nested", Kind::Bool}, {"ParentTable", Kind::Str},
      {"ParentKeyConstraint", Kind::Str}, {"ParentColumnNames", Kind::Str}};
  // Relations are read to check their form and then discarded, since no callback stores a value.
  readObject("RelationList", none, [&](size_t, PropValue) { in_.fail("unexpected property in 'RelationList'"); },
             [&](const std::string& child) {
               if (!iequals(child, "Relation")) in_.fail("unexpected object '" + child + "' in 'RelationList'");
               readObject("Relation", specs, [](size_t, PropValue) {}, [&](const std::string& inner) {
                 in_.fail("unexpected object '" + inner + "' in 'Relation'");
               });
             });
}

void Parser::readJournal(bool managerLevel) {
  static const PropSpec specs[] = {{"SavePoint", Kind::U32}};
  // Set as soon as the object appears, so an empty journal can be told from none at all.
  if (managerLevel) image_.hasJournal = true;
  readObject(
      "UpdatesJournal", specs,
      [&](size_t, PropValue v) {
        if (managerLevel) image_.savePoint = v.u;
      },
      [&](const std::string& child) {
        // Changes are accepted both inside a "Changes" list, as ImageWriter::finish writes them,
        // and directly in the journal.
        if (iequals(child, "Changes")) {
          readChanges(managerLevel);
        } else if (iequals(child, "Change")) {
          readChange(managerLevel);
        } else {
          in_.fail("unexpected object '" + child + "' in 'UpdatesJournal'");
        }
      });
}

void Parser::readChanges(bool managerLevel) {
  static const PropSpec none[] = {{"", Kind::Bool}};
  readObject("Changes", none, [&](size_t, PropValue) { in_.fail("unexpected property in 'Changes'"); },
             [&](const std::string& child) {
               if (!iequals(child, "Change")) in_.fail("unexpected object '" + child + "' in 'Changes'");
               readChange(managerLevel);
             });
}

void Parser::readChange(bool managerLevel) {
  static const PropSpec specs[] = {{"TabID", Kind::I32}, {"RowID", Kind::U32}, {"ChangeNumber", Kind::U32}};
  Change c;
  // finish omits a table id of -1, so that is the value to assume when the property is absent.
  c.tabId = -1;
  readObject(
      "Change", specs,
      [&](size_t k, PropValue v) {
        switch (k) {
          case 0: c.tabId = v.i; break;
          case 1: c.rowId = v.u; break;
          case 2: c.changeNumber = v.u; break;
        }
      },
      [&](const std::string& child) { in_.fail("unexpected object '" + child + "' in 'Change'"); });
  // Changes are kept for the manager's journal in full mode; ReadMemTable has no use for them.
  if (managerLevel && !rows_) image_.changes.push_back(c);
}

}  // namespace

// The result owns its data, so the caller may release the bytes afterwards.
Image ReadImage(std::string_view bytes) {
  Image image;
  Parser(bytes, image, nullptr).run();
  return image;
}

// at must be an offset recorded by readValues for these same bytes; nothing is checked here.
uint16_t ValueColumn(std::string_view bytes, uint32_t at) { return DecodeFixed16(bytes.data() + at); }

std::string_view ValuePayload(std::string_view bytes, uint32_t at, DataType type) {
  // Steps over the two bytes of the column index.
  const size_t p = size_t(at) + 2;
  const size_t fixed = PayloadSize(type);
  if (fixed != kVariableSize) return bytes.substr(p, fixed);
  // The count byte is left out, so the payload begins with the digit count, which is the form
  // bcdText expects.
  if (type == dtBCD || type == dtFmtBCD) return bytes.substr(p + 1, static_cast<unsigned char>(bytes[p]));
  // For a counted value stored as 03 00 02 00 00 00 61 62, column 3, the payload is the last two
  // bytes.
  return bytes.substr(p + 4, DecodeFixed32(bytes.data() + p));
}

MemTable ReadMemTable(std::string bytes) {
  // Value offsets are kept as u32, so the image must stay below that size.
  if (bytes.size() >= UINT32_MAX) throw std::runtime_error("Invalid dataset image: larger than 4 GiB");
  auto data = std::make_shared<MemTableData>();
  // The image gets its final home before parsing, because the parser works on a view of this
  // string and the recorded offsets refer to it.
  data->image = std::move(bytes);
  // Room for the most values and rows the image can hold (a value takes at least
  // two bytes of it, a row three), so the index is never copied to grow; only the
  // part written takes memory.
  data->cells.reserve(data->image.size() / 2);
  data->rowStarts.reserve(data->image.size() / 3 + 2);
  // The start of row 0. Every kept row then appends its end, so rowStarts holds one entry more
  // than there are rows.
  data->rowStarts.push_back(0);
  Image image;
  Parser(data->image, image, data.get()).run();
  if (image.tables.empty()) throw std::runtime_error("Invalid dataset image: it holds no table");
  MemTable m;
  for (const Column& c : image.tables.front().columns) {
    m.columns.push_back(MemColumn{c.name, c.dataType, c.size, c.precision, c.scale, (c.attrs & caAllowNull) != 0});
    // The types stay next to the cells, because an offset alone does not tell how the payload
    // behind it is coded.
    data->types.push_back(c.dataType);
  }
  // data is given away here, so this has to follow the loop that still fills in the types.
  m.rows = MemRows(std::move(data));
  return m;
}

// ===========================================================================
// Values as text

namespace {

void appendInt(std::string& out, int64_t v) {
  // The longest results, the smallest int64_t and the largest uint64_t, take 20 characters, so 24
  // are enough here and in appendUInt.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void appendUInt(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void append2(std::string& out, int v) {
  // Gives exactly two digits and drops higher ones: 123 becomes "23". v must not be negative.
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// General format with `digits` significant digits, '.' as separator, and the
// exponent written as E20 / E-5.
void appendFloat(std::string& out, double v, int digits) {
  if (std::isnan(v)) {
    out += "NAN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-INF" : "INF";
    return;
  }
  char buf[64];
  // to_chars ignores the locale, so the separator is a point everywhere. Its exponent has a sign
  // and at least two digits, which the rest of the function rewrites: 1e+20 becomes 1E20, and
  // 1.5e-07 becomes 1.5E-7.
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
  if (!exp.empty() && exp[0] == '-') {
    out.push_back('-');
    exp.remove_prefix(1);
  } else if (!exp.empty() && exp[0] == '+') {
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out.append(exp);
}

double parseNumber(std::string_view s) {
  double d = 0;
  // Does not depend on the locale. If the text cannot be converted, d keeps its 0.
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

// A decimal from sign, integer digits and fraction digits: no leading zeros
// (one "0" kept), no trailing fraction zeros, no "-0".
std::string decimalText(bool negative, std::string_view intDigits, std::string_view fracDigits) {
  while (intDigits.size() > 1 && intDigits[0] == '0') intDigits.remove_prefix(1);
  // No integer digits are left when the scale equals the number of digits, so "5" after the point
  // becomes "0.5".
  if (intDigits.empty()) intDigits = "0";
  while (!fracDigits.empty() && fracDigits.back() == '0') fracDigits.remove_suffix(1);
  std::string s;
  // The sign is dropped when nothing but zero remains. A negative value with digits "007" and "50"
  // becomes "-7.5", while "0" and "00" give plain "0".
  if (negative && !(intDigits == "0" && fracDigits.empty())) s.push_back('-');
  s.append(intDigits);
  if (!fracDigits.empty()) {
    s.push_back('.');
    s.append(fracDigits);
  }
  return s;
}

std::string bcdText(std::string_view payload) {
  // The buffer is zeroed, so a payload shorter than its digit count reads as zeros at the end. The
  // caller must have limited the payload to kMaxBcdBytes.
  unsigned char rec[kMaxBcdBytes] = {};
  std::memcpy(rec, payload.data(), payload.size());
  // Capped at 64 digits, so the highest byte read below is 2 + 63 / 2 = 33.
  const int precision = std::min<int>(rec[0], 64);
  const bool negative = (rec[1] & 0x80) != 0;
  int scale = rec[1] & 0x3F;
  std::string digits;
  for (int k = 0; k < precision; ++k) {
    const unsigned char b = rec[2 + k / 2];
    // The remainder keeps the result a digit even for a nibble above 9: 0xC gives 2.
    digits.push_back(static_cast<char>('0' + ((k % 2 == 0) ? (b >> 4) : (b & 0x0F)) % 10));
  }
  // Fills up on the left so that the split position cannot go below zero: digit 5 with scale 3
  // becomes "005" and then "0.005".
  if (static_cast<int>(digits.size()) < scale) digits.insert(0, scale - digits.size(), '0');
  // With digits "12345" and scale 2 the split is at 3, which gives "123.45".
  const size_t split = digits.size() - scale;
  return decimalText(negative, std::string_view(digits).substr(0, split), std::string_view(digits).substr(split));
}

// The integer counts ten-thousandths: 1234500 splits into 123 and 4500, and decimalText trims the
// result to "123.45".
std::string currencyText(int64_t v) {
  const bool negative = v < 0;
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string intDigits = std::to_string(mag / 10000);
  char frac[4];
  uint64_t f = mag % 10000;
  // Filled from the right to keep inner zeros: 50 ten-thousandths become "0050", not "50".
  for (int k = 3; k >= 0; --k, f /= 10) frac[k] = static_cast<char>('0' + f % 10);
  return decimalText(negative, intDigits, std::string_view(frac, 4));
}

// The platform's day number for 1899-12-30 (its date-time zero).
constexpr int32_t kDateTimeZero = 693594;

void appendDate(std::string& out, int32_t ordinal) {
  int y, m, d;
  DateFromOrdinal(ordinal, y, m, d);
  // The sign goes out first so that padding applies to the digits alone: year -5 prints as -0005.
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

void appendTime(std::string& out, int64_t ms) {
  // Hours are not wrapped at 24, just cut to two digits. ms must not be negative: 3723004 gives
  // 01:02:03.004, and the fraction is left out when it is zero.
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

double extendedToDouble(const char* p) {
  // The 80-bit format stores a 64-bit mantissa with its integer bit written out, then 15 exponent
  // bits and the sign.
  const uint64_t mantissa = DecodeFixed64(p);
  const uint16_t se = DecodeFixed16(p + 8);
  const bool negative = (se & 0x8000) != 0;
  const int exponent = se & 0x7FFF;
  double v;
  if (exponent == 0x7FFF) {
    // Shifting left removes the explicit integer bit; if nothing remains the value is infinite,
    // otherwise it is not a number.
    v = (mantissa << 1) == 0 ? HUGE_VAL : NAN;
  } else {
    // The mantissa is taken as an integer, so 63 is subtracted besides the bias. For 1.0 it is
    // 2^63 with exponent 16383, and 2^63 * 2^-63 = 1. Converting to double rounds it to 53 bits.
    v = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
  }
  return negative ? -v : v;
}

// isNumber marks values that are numbers by type. Booleans, dates and times set the number field
// directly and leave the flag alone.
void numberValue(MemValue& v, double number) {
  v.number = number;
  v.isNumber = true;
}

}  // namespace

MemValue ToMemValue(DataType type, std::string_view payload) {
  const size_t fixed = PayloadSize(type);
  const bool isBcd = type == dtBCD || type == dtFmtBCD;
  // The cases below read fixed offsets from the payload, so a wrong length has to be caught first.
  // Counted types pass with whatever length they have.
  if ((fixed != kVariableSize && payload.size() != fixed) || (isBcd && payload.size() > kMaxBcdBytes)) {
    throw std::runtime_error(std::string("Invalid dataset image: malformed ") + DataTypeName(type) + " value");
  }
  MemValue v;
  const char* p = payload.data();
  switch (type) {
    case dtBoolean: {
      const bool b = DecodeFixed16(p) != 0;
      v.text = b ? "True" : "False";
      v.number = b ? 1 : 0;
      break;
    }
    // The cast to int8_t restores the sign whether or not plain char is signed, so 0xFF gives -1;
    // dtByte reads the same bits as 255.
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
    // Every u32 fits into int64_t, so appendInt prints it without a sign problem. dtUInt64 needs
    // appendUInt for the same reason.
    case dtUInt32: case dtParentRowRef: appendInt(v.text, DecodeFixed32(p)); numberValue(v, DecodeFixed32(p)); break;
    case dtInt64: {
      const auto x = static_cast<int64_t>(DecodeFixed64(p));
      appendInt(v.text, x);
      // Beyond 2^53 the double can be rounded, while the text above keeps every digit.
      numberValue(v, static_cast<double>(x));
      break;
    }
    case dtUInt64: appendUInt(v.text, DecodeFixed64(p)); numberValue(v, static_cast<double>(DecodeFixed64(p))); break;
    case dtSingle: {
      float f;
      std::memcpy(&f, p, 4);
      // Seven digits hide the noise of the wider type: 0.1f prints as 0.1. The double types use
      // 15.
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
      // The number is derived from the text, so both describe the same value, rounded to a double.
      numberValue(v, parseNumber(v.text));
      break;
    case dtDate: {
      const auto ordinal = static_cast<int32_t>(DecodeFixed32(p));
      appendDate(v.text, ordinal);
      // Day numbers count from 1899-12-30, so that date gives 0 and 1900-01-01 gives 2.
      v.number = ordinal - kDateTimeZero;
      break;
    }
    case dtTime: {
      const auto ms = static_cast<int32_t>(DecodeFixed32(p));
      // appendTime needs a value that is not negative, so a negative time is shown as 00:00:00
      // while the number below keeps its sign.
      appendTime(v.text, ms < 0 ? 0 : ms);
      v.number = ms / 86400000.0;
      break;
    }
    case dtDateTime: {
      double ms;
      std::memcpy(&ms, p, 8);
      // The bound keeps both the rounding to int64_t and the later narrowing of the day count in
      // range: 1e17 ms is about 1.16e9 days, below 2^31. Values beyond it are shown as a plain
      // number.
      if (!std::isfinite(ms) || std::fabs(ms) > 1e17) {
        appendFloat(v.text, ms, 15);
        break;
      }
      const auto total = static_cast<int64_t>(std::llround(ms));
      int64_t days = total / 86400000;
      int64_t rest = total % 86400000;
      // Integer division rounds toward zero, so a negative rest borrows a day: -1 ms becomes day
      // -1 with 86399999 ms.
      if (rest < 0) rest += 86400000, days -= 1;
      appendDate(v.text, static_cast<int32_t>(days));
      v.text.push_back(' ');
      appendTime(v.text, rest);
      // The days are counted from 1899-12-30 and the time is added as a positive fraction of the
      // day, also for dates before that one.
      v.number = static_cast<double>(days - kDateTimeZero) + rest / 86400000.0;
      break;
    }
    case dtDateTimeStamp: {
      const auto year = static_cast<int16_t>(DecodeFixed16(p));
      const int month = DecodeFixed16(p + 2), day = DecodeFixed16(p + 4);
      const int hour = DecodeFixed16(p + 6), minute = DecodeFixed16(p + 8), second = DecodeFixed16(p + 10);
      const uint32_t ms = DecodeFixed32(p + 12);
      if (month < 1 || month > 12 || day < 1 || day > 31) {
        // Not a calendar date; show the fields as they are.
        v.text = std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day);
        break;
      }
      // The text is printed from the ordinal, so a day past the end of a shorter month rolls over:
      // 2023-02-31 appears as 2023-03-03.
      const int32_t ordinal = DateOrdinal(year, month, day);
      appendDate(v.text, ordinal);
      v.text.push_back(' ');
      // The fields are wrapped for the text so that appendTime prints two-digit parts. The number
      // below uses hour, minute and second unwrapped and reduces just the milliseconds.
      appendTime(v.text, (int64_t(hour % 100) * 3600 + int64_t(minute % 60) * 60 + second % 60) * 1000 + ms % 1000);
      v.number = (ordinal - kDateTimeZero) + ((hour * 3600 + minute * 60 + second) * 1000.0 + ms % 1000) / 86400000.0;
      break;
    }
    case dtGUID: {
      static const char hex[] = "0123456789ABCDEF";
      auto hexBytes = [&](uint64_t x, int bytes) {
        // Walks from the highest nibble down, so a number prints with its leading zeros.
        for (int k = bytes * 2 - 1; k >= 0; --k) v.text.push_back(hex[(x >> (4 * k)) & 15]);
      };
      v.text = "{";
      // The first three groups are little-endian numbers and the last eight bytes keep their
      // order. Bytes 00 11 22 up to FF print as {33221100-5544-7766-8899-AABBCCDDEEFF}.
      hexBytes(DecodeFixed32(p), 4);
      v.text.push_back('-');
      hexBytes(DecodeFixed16(p + 4), 2);
      v.text.push_back('-');
      hexBytes(DecodeFixed16(p + 6), 2);
      v.text.push_back('-');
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
        // Plain ASCII takes this branch too and comes out the same, since Windows-1252 agrees with
        // ASCII there.
        text::appendUtf8FromWin1252(v.text, payload);
      }
      break;
    case dtWideString: case dtWideMemo: case dtXML: case dtWideHMemo:
      text::appendUtf8FromUtf16le(v.text, payload);
      break;
    // Has no payload bytes, so the text stays empty.
    case dtObject:
      break;
    default:  // byte strings, blobs, intervals: the bytes as they are
      v.text.assign(payload);
      // Tells the caller that text holds raw bytes and not UTF-8.
      v.isBytes = true;
      break;
  }
  return v;
}

}  // namespace vendas::image
