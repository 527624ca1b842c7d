// Binary dataset image (FireDAC binary storage, "ADBS"): the form in which every
// table crosses the wire inside a dataset list.
//
//   header:     "ADBS", u16 version, 2 padding bytes, u32 offset of the dictionary
//   body:       objects (FF + u8 name index ... FE) holding properties (u16 name
//               index + value) and, in a row's value objects, u16 column index + payload
//   dictionary: from its offset to the end, names as u16 byte length + UTF-16LE;
//               an entry's position is its index
// All integers are little-endian. Properties equal to their default are not
// written; a NULL row value is not written at all.
//
// ImageWriter produces version 15 as a dataset saves itself with its default
// stored items (metadata, data and delta). The readers accept versions 12 to 16,
// rows in every state, any dictionary order, and reject anything malformed with
// std::runtime_error, never reading outside the given bytes. A table's rows are
// read against its columns, so a table has at most one column list and one row
// list, the column list first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/wire/MemTable.h"
#include "service/wire/Zlib.h"

namespace vendas::image {

// ---------------------------------------------------------------------------
// Enumerations, in their ordinal order (the wire carries the identifier text).

enum DataType : uint8_t {
  dtUnknown, dtBoolean, dtSByte, dtInt16, dtInt32, dtInt64, dtByte, dtUInt16, dtUInt32,
  dtUInt64, dtSingle, dtDouble, dtExtended, dtCurrency, dtBCD, dtFmtBCD, dtDateTime,
  dtTime, dtDate, dtDateTimeStamp, dtTimeIntervalFull, dtTimeIntervalYM, dtTimeIntervalDS,
  dtAnsiString, dtWideString, dtByteString, dtBlob, dtMemo, dtWideMemo, dtXML, dtHBlob,
  dtHMemo, dtWideHMemo, dtHBFile, dtRowSetRef, dtCursorRef, dtRowRef, dtArrayRef,
  dtParentRowRef, dtGUID, dtObject,
  kDataTypeCount
};
const char* DataTypeName(DataType t);
// Blob-like types, whose values are written after all others in a row.
bool IsLateType(DataType t);
// Types whose values live elsewhere and never appear in a row.
bool IsReferenceType(DataType t);
// Types whose row values are a u32 byte count and the bytes (strings, blobs).
bool IsCountedType(DataType t);

enum RowState : uint8_t {
  rsInitializing, rsDetached, rsInserted, rsDeleted, rsModified, rsUnchanged, rsEditing,
  rsCalculating, rsChecking, rsDestroying, rsForceWrite, rsImportingCurent,
  rsImportingOriginal, rsImportingProposed,
  kRowStateCount
};
const char* RowStateName(RowState s);

// Column attributes; each is a boolean property named without the "ca" prefix.
enum ColumnAttr : uint32_t {
  caSearchable = 1u << 0, caAllowNull = 1u << 1, caFixedLen = 1u << 2, caBlobData = 1u << 3,
  caReadOnly = 1u << 4, caAutoInc = 1u << 5, caROWID = 1u << 6, caDefault = 1u << 7,
  caRowVersion = 1u << 8, caInternal = 1u << 9, caCalculated = 1u << 10, caVolatile = 1u << 11,
  caUnnamed = 1u << 12, caVirtual = 1u << 13, caBase = 1u << 14, caExpr = 1u << 15,
};
// Column options; each is a boolean property named with an "O" prefix.
enum ColumnOption : uint32_t {
  coAllowNull = 1u << 0, coUnique = 1u << 1, coReadOnly = 1u << 2, coInUpdate = 1u << 3,
  coInWhere = 1u << 4, coInKey = 1u << 5, coAfterInsChanged = 1u << 6, coAfterUpdChanged = 1u << 7,
};

inline constexpr uint16_t kWriteVersion = 15;
inline constexpr uint16_t kMinReadVersion = 12;
inline constexpr uint16_t kMaxReadVersion = 16;
// The "user default locale" of the Windows platform the clients expect.
inline constexpr uint32_t kDefaultLocale = 1024;
inline constexpr int kInlineDataSize = 1000;
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxBcdBytes = 34;

// ---------------------------------------------------------------------------
// Metadata, with every field at its default (a default is never written).

struct Column {
  std::string name;        // default name "Column" is not written
  std::string sourceName;
  int32_t sourceId = 0;
  DataType dataType = dtUnknown;
  int32_t precision = 0;
  int32_t scale = 0;
  int32_t size = 0;
  uint32_t attrs = 0;      // ColumnAttr bits
  std::optional<bool> autoIncrement;  // unset: follows caAutoInc
  int32_t autoIncrementSeed = 1;
  int32_t autoIncrementStep = 1;
  std::string caption;     // written only when non-empty and different from name
  std::string expression;
  uint32_t options = 0;    // ColumnOption bits
  std::string originTabName;
  std::string originColName;
  DataType sourceDataType = dtUnknown;  // written only when set and different from dataType
  int32_t sourcePrecision = 0;
  int32_t sourceScale = 0;
  int32_t sourceSize = 0;
  std::string sourceDataTypeName;  // written twice (also as SourceDirectory)
  std::string sourceGenerator;

  bool autoIncrementValue() const { return autoIncrement.value_or((attrs & caAutoInc) != 0); }
  bool operator==(const Column&) const = default;
};

struct ManagerProps {
  std::string name;  // default name "Manager" is not written
  bool caseSensitive = true;
  bool enforceConstraints = true;
  uint32_t locale = kDefaultLocale;
  bool updatesRegistry = false;
  bool round2Scale = false;
  bool checkPrecision = false;
  bool strsTrim2Len = false;
  bool checkNotNull = true;
  bool checkReadOnly = true;
  bool operator==(const ManagerProps&) const = default;
};

struct TableProps {
  std::string name;  // default name "Table" is not written
  std::string sourceName;
  int32_t sourceId = 0;
  int32_t tabId = -1;  // the writer writes the table's position
  bool caseSensitive = true;
  bool enforceConstraints = true;
  uint32_t locale = kDefaultLocale;
  int32_t minimumCapacity = 0;
  bool nested = false;
  bool round2Scale = false;
  bool checkPrecision = false;
  bool strsTrim2Len = false;
  bool checkNotNull = true;
  bool checkReadOnly = true;
  int32_t inlineDataSize = kInlineDataSize;
  bool operator==(const TableProps&) const = default;
};

// One entry of the updates journal.
struct Change {
  int32_t tabId = 0;
  uint32_t rowId = 0xFFFFFFFF;
  uint32_t changeNumber = 0xFFFFFFFF;
  bool operator==(const Change&) const = default;
};

enum class ValueSet : uint8_t { Original, Current, Proposed };

// The 16-byte date-and-time record; fractions are milliseconds.
struct TimeStamp {
  int16_t year = 0;
  uint16_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t fractions = 0;
};

// ---------------------------------------------------------------------------
// Value helpers shared by the writer, the reader and their callers.

// Day number of a date: 0001-01-01 is 1 (proleptic Gregorian).
int32_t DateOrdinal(int year, int month, int day);
void DateFromOrdinal(int32_t ordinal, int& year, int& month, int& day);

// Appends a BCD payload (u8 n, then n bytes) for the value unscaled / 10^scale,
// normalised as a database fetch does: the integer's digits printed with the scale,
// leading zeros (a lone "0" before the point included) dropped, trailing zeros kept.
// REQUIRES: 0 <= scale <= 63.
void PutBcdFromScaled(std::string* dst, int64_t unscaled, int scale);

// ---------------------------------------------------------------------------
// Writer

// Receives an image as it is written: the body in pieces, then the header and the
// dictionary, which are known only at the end.
class ImageSink {
 public:
  virtual ~ImageSink() = default;
  virtual void body(std::string_view bytes) = 0;
  virtual void finish(std::string_view header, std::string_view dictionary) = 0;
};

// Keeps the whole image in memory.
class MemoryImageSink : public ImageSink {
 public:
  MemoryImageSink() : image(kHeaderSize, '\0') {}
  void body(std::string_view bytes) override { image.append(bytes); }
  void finish(std::string_view header, std::string_view dictionary) override;
  std::string image;
};

// Compresses the image into a zlib stream while it is written.
class ZlibImageSink : public ImageSink {
 public:
  void body(std::string_view bytes) override { deflater_.append(bytes); }
  void finish(std::string_view header, std::string_view dictionary) override;
  std::string compressed;

 private:
  DeferredPrefixDeflater deflater_;
};

// Writes one table as a dataset saves itself: Manager { TableList { Table {
// ColumnList, ConstraintList, ViewList, RowList } }, RelationList, UpdatesJournal }.
//
// Use: begin(); then per row beginRow(), per value set beginValues(), the non-null
// values in passOrder() through the put functions, endValues(), endRow(); then finish().
// Misuse (a value out of order, a put outside a value set, ...) throws std::logic_error.
class ImageWriter {
 public:
  explicit ImageWriter(ImageSink& sink);

  void begin(const ManagerProps& manager, const TableProps& table, std::vector<Column> columns);
  const std::vector<Column>& columns() const { return columns_; }
  // The order in which a row's values are written: plain columns, then parent-row
  // references, then the late (blob-like) types; reference types never.
  const std::vector<int>& passOrder() const { return passOrder_; }

  void beginRow(uint32_t rowId, RowState state = rsUnchanged, RowState prior = rsDetached);
  void beginValues(ValueSet set);

  // Row values. REQUIRES: inside a value set; columns in passOrder(); the payload
  // matches the column's data type.
  void putBoolean(int col, bool v);             // dtBoolean: FF FF / 00 00
  void putInt16(int col, int16_t v);            // dtInt16
  void putInt32(int col, int32_t v);            // dtInt32, dtDate (ordinal), dtTime (ms)
  void putInt64(int col, int64_t v);            // dtInt64, dtCurrency (value x 10000)
  void putSingle(int col, float v);
  void putDouble(int col, double v);            // dtDouble, dtDateTime (ms)
  void putBcdScaled(int col, int64_t unscaled, int scale);  // dtBCD, dtFmtBCD
  void putTimeStamp(int col, const TimeStamp& v);
  void putBytes(int col, std::string_view bytes);  // u32 count + bytes: strings, blobs
  // Any type: the payload exactly as it follows the column index.
  void putRaw(int col, std::string_view payload);

  void endValues();
  void endRow();

  // Closes the row list, writes the relation list and (when the manager keeps an
  // updates registry) the journal, then hands header and dictionary to the sink.
  void finish(uint32_t savePoint = 0, const std::vector<Change>& changes = {});

 private:
  uint16_t nameIndex(std::string_view name);
  void beginObject(std::string_view name);
  void endObject();
  void putPropName(std::string_view name);
  void putStr(std::string_view name, std::string_view v, std::string_view def = {});
  void putBool(std::string_view name, bool v, bool def);
  void putI32(std::string_view name, int32_t v, int32_t def);
  void putU32(std::string_view name, uint32_t v, uint32_t def);
  void putEnum(std::string_view name, std::string_view value, std::string_view def);
  void writeColumn(const Column& c);
  void valueIndex(int col);
  void flushIfLarge();

  ImageSink& sink_;
  std::string buf_;  // body bytes not yet handed to the sink
  uint64_t bodySize_ = 0;
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, uint16_t>> lookup_;  // sorted by name
  std::vector<Column> columns_;
  std::vector<int> passOrder_;
  std::vector<int> passPos_;  // column -> position in passOrder_, -1 if never written
  enum class State { Idle, Rows, Row, Values, Done } state_ = State::Idle;
  int lastPassPos_ = -1;
  bool updatesRegistry_ = false;
  // Names used on every row, looked up once.
  uint16_t rowIdx_ = 0, rowIdIdx_ = 0;
  std::array<int, 3> valueSetIdx_{-1, -1, -1};
};

// ---------------------------------------------------------------------------
// Reader

// A row as stored. Each value set present holds one entry per column: nullopt for
// NULL, else the payload — fixed-size types their raw little-endian bytes, strings
// and blobs their content without the count, BCD its n bytes without n.
struct Row {
  uint32_t rowId = 0xFFFFFFFF;
  RowState state = rsUnchanged;
  RowState priorState = rsDetached;
  using Values = std::vector<std::optional<std::string>>;
  std::array<std::optional<Values>, 3> values;  // indexed by ValueSet

  const std::optional<Values>& original() const { return values[0]; }
  const std::optional<Values>& current() const { return values[1]; }
};

struct Table {
  TableProps props;
  std::vector<Column> columns;
  std::vector<Row> rows;
};

struct Image {
  uint16_t version = 0;
  ManagerProps manager;
  std::vector<Table> tables;
  bool hasJournal = false;
  uint32_t savePoint = 0;
  std::vector<Change> changes;
};

// Parses an image, keeping everything (for tests and tools: every row holds an
// entry per column). Throws std::runtime_error("Invalid dataset image: ...")
// naming the fault and its offset.
Image ReadImage(std::string_view bytes);

// The first table of an image as the intake operations see it: the rows in order,
// deleted rows left out, each row's current values, else its original ones. The
// table keeps `bytes` and an index of the non-null values (see MemTable.h).
// Throws as ReadImage does, and when the image holds no table.
MemTable ReadMemTable(std::string bytes);

// A row value that a reader has checked, at offset `at` of its column index.
// REQUIRES: `at` comes from the reader, over the same bytes; `type` is its column's.
uint16_t ValueColumn(std::string_view bytes, uint32_t at);
// Its payload as Row holds it (without a count).
std::string_view ValuePayload(std::string_view bytes, uint32_t at, DataType type);

// The text and number of one stored value, as MemTable holds it.
MemValue ToMemValue(DataType type, std::string_view payload);

}  // namespace vendas::image
