// The image writer and its sinks (the format: DatasetImage.h).
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "service/wire/DatasetImageFormat.h"

namespace vendas::image {

using namespace format;

namespace {

// A property string: u32 byte count, then UTF-16LE.
void PutUtf16String(std::string* dst, std::string_view utf8) {
  // The UTF-16 length is known only after conversion, so a zero count is written first and patched
  // afterwards. The count is in bytes and excludes itself: "AB" gets 4.
  const size_t at = dst->size();
  PutFixed32(dst, 0);
  text::appendUtf16leFromUtf8(*dst, utf8);
  const auto bytes = static_cast<uint32_t>(dst->size() - at - 4);
  // Stores the count byte by byte, lowest first, whatever the byte order of the host.
  for (int k = 0; k < 4; ++k) (*dst)[at + k] = static_cast<char>(bytes >> (8 * k));
}

}  // namespace

// ===========================================================================
// Sinks

void MemoryImageSink::finish(std::string_view header, std::string_view dictionary) {
  // Overwrites the start of the image, so image must already begin with kHeaderSize reserved
  // bytes, with the body behind them. Only now is the header known, as it holds the dictionary's
  // offset.
  std::memcpy(image.data(), header.data(), kHeaderSize);
  image.append(dictionary);
}

void ZlibImageSink::finish(std::string_view header, std::string_view dictionary) {
  // The dictionary has to enter the stream before finish closes it; the header is passed last
  // because its contents depend on the body's size.
  deflater_.append(dictionary);
  compressed = deflater_.finish(header);
}

// ===========================================================================
// Writer

namespace {
// A threshold, not a cap: the buffer is tested after the table's opening part and after each row,
// so one large row can take it well beyond this.
constexpr size_t kFlushSize = 64 * 1024;
}  // namespace

ImageWriter::ImageWriter(ImageSink& sink) : sink_(sink) {}

// Gives each distinct name one index, in order of first use. lookup_ is sorted by name for the
// search, while names_ is in index order and becomes the dictionary. Changing the order of calls
// therefore changes the indices in the image.
uint16_t ImageWriter::nameIndex(std::string_view name) {
  auto it = std::lower_bound(lookup_.begin(), lookup_.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  if (it != lookup_.end() && it->first == name) return it->second;
  // Indices are stored in 16 bits.
  if (names_.size() >= 65535) throw std::runtime_error("dataset image: too many names");
  const auto index = static_cast<uint16_t>(names_.size());
  names_.emplace_back(name);
  // Inserting at the lower bound keeps lookup_ sorted, which the next search depends on.
  lookup_.insert(it, {std::string(name), index});
  // Indices 254 and 255 read as object markers; reserve them once, right after 253.
  if (index == 253) {
    // The order matters: "<end>" becomes 254 and "<begin>" 255, and the next real name gets 256.
    // They are left out of lookup_, so no search returns them.
    names_.emplace_back("<end>");
    names_.emplace_back("<begin>");
  }
  return index;
}

void ImageWriter::beginObject(std::string_view name) {
  const uint16_t index = nameIndex(name);
  // An object's name index is stored in one byte, unlike a property's two, so object names have to
  // be registered while indices are still low.
  if (index > 255) throw std::logic_error("dataset image: object name index above 255");
  PutFixed8(&buf_, kObjectBegin);
  PutFixed8(&buf_, static_cast<uint8_t>(index));
}

// The end marker carries no name, so it closes the innermost open object; callers must keep begin
// and end calls balanced.
void ImageWriter::endObject() { PutFixed8(&buf_, kObjectEnd); }

void ImageWriter::putPropName(std::string_view name) { PutFixed16(&buf_, nameIndex(name)); }

void ImageWriter::putStr(std::string_view name, std::string_view v, std::string_view def) {
  // A property equal to its default is left out altogether, and its name is not registered either.
  // Whoever reads the image has to assume the same default; the other put methods with a def
  // parameter follow this rule.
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
  PutFixed16(&buf_, valueIndex);
}

void ImageWriter::begin(const ManagerProps& m, const TableProps& t, std::vector<Column> columns) {
  // state_ leaves Idle at the end of begin and no method here sets it back, so one writer produces
  // one image.
  if (state_ != State::Idle) throw std::logic_error("ImageWriter::begin called twice");
  columns_ = std::move(columns);
  // Row values store their column index in 16 bits.
  if (columns_.size() > 65535) throw std::runtime_error("dataset image: too many columns");
  updatesRegistry_ = m.updatesRegistry;

  // Row value order: plain columns, parent-row references, late types.
  passPos_.assign(columns_.size(), -1);
  // For example, with columns 0 plain, 1 late, 2 parent reference and 3 plain, passOrder_ becomes
  // 0, 3, 2, 1 and passPos_ 0, 3, 2, 1.
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t i = 0; i < columns_.size(); ++i) {
      const DataType dt = columns_[i].dataType;
      // Reference columns keep position -1, which valueIndex refuses, so no row value can be
      // written for them.
      if (IsReferenceType(dt)) continue;
      const int p = IsLateType(dt) ? 2 : dt == dtParentRowRef ? 1 : 0;
      if (p != pass) continue;
      passPos_[i] = static_cast<int>(passOrder_.size());
      passOrder_.push_back(static_cast<int>(i));
    }
  }

  // Manager, TableList, Table and RowList are still open when begin returns, so that rows can
  // follow; finish closes them. "Manager" is also the first name registered and takes index 0,
  // which beginRow relies on.
  beginObject("Manager");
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
  // The object's own type name serves as the default name and is not written.
  if (t.name != "Table") putStr("Name", t.name);
  putStr("SourceName", t.sourceName);
  putI32("SourceID", t.sourceId, 0);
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
  // Empty lists are still written as a begin and end pair.
  beginObject("ConstraintList");
  endObject();
  beginObject("ViewList");
  endObject();
  beginObject("RowList");
  // Looked up once here so that beginRow does not search the names for every row.
  rowIdx_ = nameIndex("Row");
  state_ = State::Rows;
  flushIfLarge();
}

void ImageWriter::writeColumn(const Column& c) {
  beginObject("Column");
  if (c.name != "Column") putStr("Name", c.name);
  putStr("SourceName", c.sourceName);
  putI32("SourceID", c.sourceId, 0);
  putEnum("DataType", DataTypeName(c.dataType), "dtUnknown");
  putI32("Precision", c.precision, 0);
  putI32("Scale", c.scale, 0);
  putI32("Size", c.size, 0);
  // Bit k of attrs belongs to kAttrNames[k], so the order of that table is part of the format.
  // Only set bits are written.
  for (int k = 0; k < 16; ++k) putBool(kAttrNames[k], (c.attrs >> k) & 1, false);
  // The default is the caAutoInc bit itself, so the property appears only where the two disagree:
  // with the bit set and the value false, a 0 is written.
  putBool("AutoIncrement", c.autoIncrementValue(), (c.attrs & caAutoInc) != 0);
  putI32("AutoIncrementSeed", c.autoIncrementSeed, 1);
  putI32("AutoIncrementStep", c.autoIncrementStep, 1);
  // The caption defaults to the column's name, not to an empty string.
  if (c.caption != c.name) putStr("Caption", c.caption);
  putStr("Expression", c.expression);
  for (int k = 0; k < 8; ++k) putBool(kOptionNames[k], (c.options >> k) & 1, false);
  putStr("OriginTabName", c.originTabName);
  putStr("OriginColName", c.originColName);
  // The source type is written only when it is known and differs from the column's type.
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

void ImageWriter::beginRow(uint32_t rowId, RowState state, RowState prior) {
  if (state_ != State::Rows) throw std::logic_error("ImageWriter::beginRow out of place");
  PutFixed8(&buf_, kObjectBegin);
  PutFixed8(&buf_, static_cast<uint8_t>(rowIdx_));
  // 0xFFFFFFFF stands for "no row ID", and the property is then left out.
  if (rowId != 0xFFFFFFFF) {
    // 0 can mean "not looked up yet" because that index already belongs to "Manager". "RowID"
    // enters the dictionary only if some row has an ID.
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
  // Each value set's name is registered on first use and its index is kept for later rows. A
  // negative entry means not registered yet, since 0 is a valid index.
  if (valueSetIdx_[k] < 0) {
    const uint16_t index = nameIndex(kValueSetNames[k]);
    if (index > 255) throw std::logic_error("dataset image: object name index above 255");
    valueSetIdx_[k] = index;
  }
  PutFixed8(&buf_, kObjectBegin);
  PutFixed8(&buf_, static_cast<uint8_t>(valueSetIdx_[k]));
  // The column order starts afresh in each set, so a row can hold several sets with the same
  // columns.
  lastPassPos_ = -1;
  state_ = State::Values;
}

void ImageWriter::valueIndex(int col) {
  if (state_ != State::Values) throw std::logic_error("ImageWriter: value outside a value set");
  // Positions must strictly rise, which refuses duplicates as well as wrong order; gaps are
  // allowed, so a column without a value is just skipped. With passPos_ 0, 3, 2, 1, column 3 may
  // follow column 0, but column 3 after column 2 throws. The range test comes first because it
  // guards passPos_[col].
  if (col < 0 || static_cast<size_t>(col) >= columns_.size() || passPos_[col] <= lastPassPos_) {
    throw std::logic_error("ImageWriter: row value out of pass order");
  }
  lastPassPos_ = passPos_[col];
  PutFixed16(&buf_, static_cast<uint16_t>(col));
}

// The column's type is not compared with the method used, here or in the other put methods; the
// caller must pick the one whose width fits the column.
void ImageWriter::putBoolean(int col, bool v) {
  valueIndex(col);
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
  // Copies the bit pattern instead of converting the number, so NaN payloads and -0.0 survive.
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
  PutFixed16(&buf_, static_cast<uint16_t>(v.year));
  PutFixed16(&buf_, v.month);
  PutFixed16(&buf_, v.day);
  PutFixed16(&buf_, v.hour);
  PutFixed16(&buf_, v.minute);
  PutFixed16(&buf_, v.second);
  PutFixed32(&buf_, v.fractions);
}
void ImageWriter::putBytes(int col, std::string_view bytes) {
  // Tested before valueIndex, so that a refused value leaves no column index behind in the buffer.
  if (bytes.size() > UINT32_MAX) throw std::runtime_error("dataset image: value too long");
  valueIndex(col);
  PutFixed32(&buf_, static_cast<uint32_t>(bytes.size()));
  buf_.append(bytes);
}
void ImageWriter::putRaw(int col, std::string_view payload) {
  valueIndex(col);
  // No byte count is added, unlike in putBytes: the payload must already have its stored form,
  // including the count for variable-size types.
  buf_.append(payload);
}

void ImageWriter::endValues() {
  if (state_ != State::Values) throw std::logic_error("ImageWriter::endValues out of place");
  endObject();
  // Back to Row, so that another value set or endRow can follow.
  state_ = State::Row;
}

void ImageWriter::endRow() {
  if (state_ != State::Row) throw std::logic_error("ImageWriter::endRow out of place");
  endObject();
  state_ = State::Rows;
  // Done only here and at the end of begin, between complete rows, so the sink gets no partial row
  // from a flush.
  flushIfLarge();
}

void ImageWriter::flushIfLarge() {
  if (buf_.size() < kFlushSize) return;
  // Counted before the buffer is cleared; finish computes the dictionary offset from this sum.
  bodySize_ += buf_.size();
  sink_.body(buf_);
  buf_.clear();
}

void ImageWriter::finish(uint32_t savePoint, const std::vector<Change>& changes) {
  if (state_ != State::Rows) throw std::logic_error("ImageWriter::finish out of place");
  endObject();  // RowList
  endObject();  // Table
  endObject();  // TableList
  beginObject("RelationList");
  endObject();
  // The journal is present only when the manager was declared with updatesRegistry; otherwise
  // savePoint and changes are ignored.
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
  // The remainder goes out whatever its size, and has to be counted before the offset is computed.
  bodySize_ += buf_.size();
  sink_.body(buf_);
  // Swapping with an empty string releases the memory, which clear() need not do.
  std::string().swap(buf_);

  // Counts the header and the body bytes as handed to the sink, so for a compressing sink it is
  // the offset in the uncompressed image.
  const uint64_t dictionaryOffset = kHeaderSize + bodySize_;
  if (dictionaryOffset > UINT32_MAX) throw std::runtime_error("dataset image larger than 4 GiB");
  // Four signature bytes, a 16-bit version, a 16-bit zero and the 32-bit offset: 12 bytes, which
  // must match the kHeaderSize that MemoryImageSink copies.
  std::string header("ADBS", 4);
  PutFixed16(&header, kWriteVersion);
  PutFixed16(&header, 0);
  PutFixed32(&header, static_cast<uint32_t>(dictionaryOffset));

  std::string dictionary;
  // Names go out in index order, reserved markers included, because an entry's position is its
  // index. Each has a 16-bit byte count, patched in after conversion like the one in
  // PutUtf16String.
  for (const std::string& n : names_) {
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

}  // namespace vendas::image
