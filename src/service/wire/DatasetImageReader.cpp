// The image readers: ReadImage keeps everything, ReadMemTable the first table's rows
// as an index into the image (the format: DatasetImage.h).
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "service/wire/DatasetImageFormat.h"

namespace vendas::image {

using namespace format;

// ===========================================================================
// Reader

namespace {

// A bounded cursor over the image. Every Get... checks the limit first and
// reports a fault through fail(), which throws.
class Input {
 public:
  // Needs pos <= limit <= bytes.size(): remaining() subtracts unsigned values and would wrap to a
  // huge count otherwise. Parser::run checks the sizes and the dictionary offset before it builds
  // each narrower cursor.
  Input(std::string_view bytes, size_t pos, size_t limit) : p_(bytes.data()), pos_(pos), limit_(limit) {}

  // The offset reported is the cursor's at the time of the call. For a truncated item that is its
  // start, since need() runs before the cursor moves; for a value rejected after it was read, it
  // is the byte behind it.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("Invalid dataset image: " + what + " (offset " + std::to_string(pos_) + ")");
  }
  size_t pos() const { return pos_; }
  size_t remaining() const { return limit_ - pos_; }
  // Compares n with what is left instead of adding it to pos_, so a huge length taken from the
  // image cannot overflow the sum and pass.
  void need(size_t n, const char* what) const {
    if (remaining() < n) fail(std::string("truncated ") + what);
  }
  uint8_t peek8() const {
    need(1, "object");
    return static_cast<uint8_t>(p_[pos_]);
  }
  // The next u16, if two bytes remain.
  std::optional<uint16_t> peek16() const {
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
  // Returns a view into the image, not a copy, so it is valid only as long as the image bytes are.
  // A length of zero gives an empty view and leaves the cursor where it is.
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

// The kind fixes how many bytes follow a property's name: one for Bool, four for I32 and U32, a
// 32-bit byte count and the text for Str, and a 16-bit dictionary index for the three enumeration
// kinds.
enum class Kind { Bool, I32, U32, Str, DataTypeEnum, RowStateEnum, OtherEnum };

struct PropRule {
  const char* name;
  Kind kind;
};

// readValue fills just the field that belongs to the rule's Kind; the others keep these defaults.
// A callback must therefore read the field that matches the kind in its rule table.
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
  // Keeps a view of the bytes and a reference to the image, so both must outlive the parser. The
  // cursor set here is provisional: run() replaces it for the header, the dictionary and the body
  // in turn.
  Parser(std::string_view bytes, Image& image, MemTableData* rows)
      : bytes_(bytes), image_(image), rows_(rows), in_(bytes, 0, bytes.size()) {}

  void run();

 private:
  // The returned reference stays valid while nested objects are read, because run() completes the
  // dictionary before it enters the body and nothing is added to it afterwards.
  const std::string& dictName(uint16_t index) {
    if (index >= dict_.size()) in_.fail("name index " + std::to_string(index) + " outside the dictionary");
    return dict_[index];
  }

  // Reads the properties and child objects of the object just begun, until its end
  // marker. Each object kind accepts only its own child kinds, so nesting is
  // bounded by the fixed tree (at most six levels) and input cannot drive the
  // recursion deeper. `onProp` receives (index into rules, value); `onChild` reads a child object's
  // content (its begin marker is already consumed) and must consume its end marker.
  template <size_t N, class OnProp, class OnChild>
  void readObject(std::string_view objectName, const PropRule (&rules)[N], OnProp onProp, OnChild onChild);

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
  // Counts tables over the whole image, not per list, so a second 'TableList' goes on from the
  // first and its tables are not taken for the first table.
  size_t tablesRead_ = 0;
  Table dropped_;  // a table after the first, when only the first is kept
  std::array<std::vector<uint32_t>, 3> offsets_;  // the current row's values, per value set
};

template <size_t N, class OnProp, class OnChild>
void Parser::readObject(std::string_view objectName, const PropRule (&rules)[N], OnProp onProp,
                        OnChild onChild) {
  // One byte decides what comes next: the end marker, the begin marker, or else the low byte of a
  // 16-bit property name. It is only peeked at, because in the last case it must be read again as
  // part of the index.
  for (;;) {
    const uint8_t b = in_.peek8();
    if (b == kObjectEnd) {
      in_.GetFixed8("object end");
      return;
    }
    if (b == kObjectBegin) {
      in_.GetFixed8("object");
      // Object names use a one-byte index, property names a two-byte one, so only the first 256
      // dictionary entries can name an object.
      const std::string& child = dictName(in_.GetFixed8("object name"));
      onChild(child);
      continue;
    }
    const std::string& name = dictName(in_.GetFixed16("property name"));
    size_t k = 0;
    while (k < N && !iequals(rules[k].name, name)) ++k;
    // An unknown property cannot be skipped: its value has no size of its own in the image, and
    // without a rule there is no kind to tell where the next item begins.
    if (k == N) in_.fail("unknown property '" + name + "' in '" + std::string(objectName) + "'");
    // Nothing here tracks properties already seen, so a repeated one calls onProp again, and where
    // the callback assigns a field the last value wins.
    onProp(k, readValue(rules[k].kind, name));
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
      // The length counts bytes, not characters: a four-letter ASCII name is stored with length 8.
      // An odd length would cut a UTF-16 unit in half, so it is refused before the text is read.
      const uint32_t n = in_.GetFixed32("string length");
      if (n % 2 != 0) in_.fail("odd UTF-16 byte count in '" + propName + "'");
      text::appendUtf8FromUtf16le(v.s, in_.GetBytes(n, "string"));
      break;
    }
    // The image stores the type's name, not its number. The position of the match in
    // kDataTypeNames becomes the DataType, so that table must stay in the order of the
    // enumeration; the row states below depend on theirs in the same way.
    case Kind::DataTypeEnum: {
      const std::string& id = dictName(in_.GetFixed16("enumeration"));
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
    // Only the name is kept and it is not checked against a list of known values; the index itself
    // must still lie in the dictionary.
    case Kind::OtherEnum:
      v.s = dictName(in_.GetFixed16("enumeration"));
      break;
  }
  return v;
}

// Reads the header, then the dictionary at the end of the image, then the body between them. The
// dictionary has to come before the body because objects, properties and enumeration values are
// stored there as indexes into it.
void Parser::run() {
  if (bytes_.size() < kHeaderSize || bytes_.substr(0, 4) != "ADBS") {
    throw std::runtime_error("Invalid dataset image: not a binary dataset image (bad magic or too short)");
  }
  // Starts behind the four magic bytes and stops at the header's end, so the header fields cannot
  // be read from the body.
  in_ = Input(bytes_, 4, kHeaderSize);
  image_.version = in_.GetFixed16("header");
  in_.GetFixed16("header");  // padding, arbitrary
  const uint32_t dictionaryOffset = in_.GetFixed32("header");
  if (image_.version < kMinReadVersion || image_.version > kMaxReadVersion) {
    throw std::runtime_error("Invalid dataset image: unsupported version " + std::to_string(image_.version));
  }
  // Both bounds are needed by the cursors below: an offset inside the header would put the body's
  // limit before its start, and one past the end would do the same to the dictionary. An offset
  // equal to the image size is accepted and gives an empty dictionary, on which the first name
  // lookup fails.
  if (dictionaryOffset < kHeaderSize || dictionaryOffset > bytes_.size()) {
    throw std::runtime_error("Invalid dataset image: dictionary offset " + std::to_string(dictionaryOffset) +
                             " outside the image of " + std::to_string(bytes_.size()) + " bytes");
  }

  // The dictionary runs to the end of the image.
  in_ = Input(bytes_, dictionaryOffset, bytes_.size());
  while (in_.remaining() > 0) {
    // Property and enumeration names are addressed with 16 bits, so the count is capped at 65535,
    // which makes 65534 the highest index.
    if (dict_.size() >= 65535) in_.fail("too many dictionary entries");
    const uint16_t n = in_.GetFixed16("dictionary entry");
    if (n % 2 != 0) in_.fail("odd UTF-16 byte count in a dictionary entry");
    std::string name;
    text::appendUtf8FromUtf16le(name, in_.GetBytes(n, "dictionary entry"));
    dict_.push_back(std::move(name));
  }

  // The body ends where the dictionary starts, so an object without its end marker is reported as
  // truncated instead of running on into the names.
  in_ = Input(bytes_, kHeaderSize, dictionaryOffset);
  if (in_.GetFixed8("object") != kObjectBegin) in_.fail("the body does not start with an object");
  const std::string& root = dictName(in_.GetFixed8("object name"));
  if (!iequals(root, "Manager")) in_.fail("expected object 'Manager', found '" + root + "'");
  readManager();
  // Whatever follows the manager object is not read, as the platform reader does.
}

void Parser::readManager() {
  static const PropRule rules[] = {
      {"Name", Kind::Str},         {"CaseSensitive", Kind::Bool},   {"EnforceConstraints", Kind::Bool},
      {"Locale", Kind::U32},       {"UpdatesRegistry", Kind::Bool}, {"Round2Scale", Kind::Bool},
      {"CheckPrecision", Kind::Bool}, {"StrsTrim2Len", Kind::Bool}, {"CheckNotNull", Kind::Bool},
      {"CheckReadOnly", Kind::Bool}};
  ManagerProps& m = image_.manager;
  // Set before the properties are read, so it stands only when the image gives no 'Name'.
  // readTable and readColumn set their default names the same way.
  m.name = "Manager";
  readObject(
      "Manager", rules,
      [&](size_t k, PropValue v) {
        // The case numbers are positions in the rule table above, so the two have to change
        // together. The same holds for the other numbered switches in this parser.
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
  // readObject takes its rules as an array, and C++ has no arrays of length zero, so an object
  // without properties passes one placeholder rule and a callback that fails if it is ever
  // matched.
  static const PropRule none[] = {{"", Kind::Bool}};
  readObject("TableList", none, [&](size_t, PropValue) { in_.fail("unexpected property in 'TableList'"); },
             [&](const std::string& child) {
               if (!iequals(child, "Table")) in_.fail("unexpected object '" + child + "' in 'TableList'");
               // The counter is advanced before the table's content is read, and the table keeps
               // its own position. With rows_ set, position 0 is the one whose rows are indexed.
               readTable(tablesRead_++);
             });
}

void Parser::readTable(size_t position) {
  static const PropRule rules[] = {
      {"Name", Kind::Str},           {"SourceName", Kind::Str},        {"SourceID", Kind::I32},
      {"TabID", Kind::I32},          {"CaseSensitive", Kind::Bool},    {"EnforceConstraints", Kind::Bool},
      {"Locale", Kind::U32},         {"MinimumCapacity", Kind::I32},   {"Nested", Kind::Bool},
      {"Round2Scale", Kind::Bool},   {"CheckPrecision", Kind::Bool},   {"StrsTrim2Len", Kind::Bool},
      {"CheckNotNull", Kind::Bool},  {"CheckReadOnly", Kind::Bool},    {"InlineDataSize", Kind::I32}};
  // Nothing else is added to the table list while this table is read.
  Table& table = (!rows_ || position == 0) ? image_.tables.emplace_back() : (dropped_ = Table());
  table.props.name = "Table";
  // The rows are read against the columns: one column list, before any row.
  bool columnsRead = false, rowsRead = false;
  readObject(
      "Table", rules,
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
          // Each value is sized by its column's type, and readValues takes the columns in list
          // order. A column list that arrived after the rows, or a second one, would no longer
          // match the rows already read.
          if (rowsRead) in_.fail("'ColumnList' after the rows of 'Table'");
          if (columnsRead) in_.fail("a second 'ColumnList' in 'Table'");
          columnsRead = true;
          static const PropRule listSpecs[] = {{"InlineDataSize", Kind::I32}};
          // 'InlineDataSize' may stand on the table or on its column list. Both write the same
          // field, so the one that comes later in the image wins.
          readObject(
              "ColumnList", listSpecs, [&](size_t, PropValue v) { table.props.inlineDataSize = v.i; },
              [&](const std::string& item) {
                if (!iequals(item, "Column")) in_.fail("unexpected object '" + item + "' in 'ColumnList'");
                // A value names its column with a 16-bit index, which limits how many columns a
                // row can address.
                if (table.columns.size() >= 65535) in_.fail("too many columns");
                table.columns.emplace_back();
                readColumn(table.columns.back());
              });
        } else if (iequals(child, "ConstraintList")) {
          readConstraintList();
        } else if (iequals(child, "ViewList")) {
          // Both spellings of the row list lead here and share the rowsRead flag, so a table may
          // hold one or the other, not both.
          readViewList();
        } else if (iequals(child, "RowList") || iequals(child, "TableRowList")) {
          if (!columnsRead) in_.fail("rows before the 'ColumnList' of 'Table'");
          if (rowsRead) in_.fail("a second row list in 'Table'");
          rowsRead = true;
          readRowList(table, position);
        } else if (iequals(child, "UpdatesJournal")) {
          readJournal(false);
        } else {
          in_.fail("unexpected object '" + child + "' in 'Table'");
        }
      });
}

void Parser::readColumn(Column& c) {
  // The comments in this table give positions that the callback relies on: 7 to 22 must follow the
  // bit order of kAttrNames, and 28 to 35 that of kOptionNames. An entry inserted in the middle
  // shifts the ranges and the case numbers behind it.
  static const PropRule rules[] = {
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
      "Column", rules,
      [&](size_t k, PropValue v) {
        // The position in the rule table gives the bit. 'ReadOnly' is rule 11, so bit 11 - 7 = 4
        // and mask 0x10. A stored false clears the bit instead of being ignored, so it also
        // overrides a bit that was set before.
        if (k >= 7 && k <= 22) {
          const uint32_t bit = 1u << (k - 7);
          c.attrs = v.b ? (c.attrs | bit) : (c.attrs & ~bit);
          return;
        }
        // Options work the same way from rule 28: 'OInKey' is rule 33, so bit 5 and mask 0x20.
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
          case 38: c.originColName = std::move(v.s); break;
          case 39: c.sourceDataType = v.dataType; break;
          case 40: c.sourcePrecision = v.i; break;
          case 41: c.sourceScale = v.i; break;
          case 42: c.sourceSize = v.i; break;
          case 43: c.sourceDataTypeName = std::move(v.s); break;
          case 44: break;  // repeats SourceDataTypeName
          case 45: c.sourceGenerator = std::move(v.s); break;
        }
      },
      [&](const std::string& child) { in_.fail("unexpected object '" + child + "' in 'Column'"); });
  // Checked once the whole column has been read, since the type may come anywhere among its
  // properties. An explicit 'dtUnknown' is refused as well; skipValue could not tell the length of
  // such a column's values.
  if (c.dataType == dtUnknown) in_.fail("column '" + c.name + "' has no data type");
  // The auto-increment setting can be stored twice, as the 'AutoInc' attribute and as this
  // property. It is kept only where it disagrees with the attribute; for instance, true with the
  // attribute bit set is dropped. This has to wait until both have been read.
  if (c.autoIncrement && *c.autoIncrement == ((c.attrs & caAutoInc) != 0)) c.autoIncrement.reset();
}

void Parser::readConstraintList() {
  static const PropRule listSpecs[] = {{"Enforce", Kind::Bool}};
  static const PropRule rules[] = {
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
    // The three constraint kinds share one rule table, so a property that belongs to one kind is
    // accepted on the others too.
    if (!iequals(child, "UniqueConstraint") && !iequals(child, "ForeignKeyConstraint") &&
        !iequals(child, "CheckConstraint")) {
      in_.fail("unexpected object '" + child + "' in 'ConstraintList'");
    }
    readObject(child, rules, [](size_t, PropValue) {}, [&](const std::string& inner) {
      in_.fail("unexpected object '" + inner + "' in '" + child + "'");
    });
  });
}

// An empty view list is accepted; the first view in it stops the read.
void Parser::readViewList() {
  static const PropRule none[] = {{"", Kind::Bool}};
  readObject("ViewList", none, [&](size_t, PropValue) { in_.fail("unexpected property in 'ViewList'"); },
             [&](const std::string& child) {
               in_.fail("saved views ('" + child + "' in 'ViewList') are not supported");
             });
}

void Parser::readRowList(Table& t, size_t position) {
  static const PropRule none[] = {{"", Kind::Bool}};
  readObject("RowList", none, [&](size_t, PropValue) { in_.fail("unexpected property in 'RowList'"); },
             [&](const std::string& child) {
               if (!iequals(child, "Row")) in_.fail("unexpected object '" + child + "' in 'RowList'");
               readRow(t, position);
             });
}

// The row's properties and value sets are collected first and handed to keepRow after the end
// marker, because the state that decides whether a row is kept may come after its values.
void Parser::readRow(Table& t, size_t position) {
  static const PropRule rules[] = {
      {"RowID", Kind::U32}, {"RowState", Kind::RowStateEnum}, {"RowPriorState", Kind::RowStateEnum}};
  Row row;
  // offsets_ is reused from row to row and still holds the previous row's entries for a set that
  // this row lacks. These flags start out false for each row and tell which sets are its own.
  std::array<bool, 3> present{};
  readObject(
      "Row", rules,
      [&](size_t k, PropValue v) {
        switch (k) {
          case 0: row.rowId = v.u; break;
          case 1: row.state = v.rowState; break;
          case 2: row.priorState = v.rowState; break;
        }
      },
      [&](const std::string& child) {
        // The position of the name in kValueSetNames is the index used for offsets_, present and
        // Row::values: 0 original, 1 current, 2 proposed.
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
  keepRow(t, position, row, present);
}

// Works in two modes. Without rows_ the row is added to its table with its own copy of each
// payload in all three value sets; with rows_ only the offsets of one value set are appended to
// the index, and the bytes stay in the image.
void Parser::keepRow(Table& t, size_t position, const Row& header, const std::array<bool, 3>& present) {
  if (!rows_) {
    Row& row = t.rows.emplace_back(header);
    for (size_t k = 0; k < 3; ++k) {
      if (!present[k]) continue;
      // Sized by the number of columns, so a value is found by its column index. Columns that the
      // image leaves out keep their initial entry, which stands for NULL.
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
  // A row with current values uses them even if original ones are present too. A row with neither,
  // including one that has only proposed values, gets 3 here and is kept as a row without cells.
  const size_t set = present[1] ? 1 : present[0] ? 0 : 3;
  if (set < 3) {
    const size_t first = rows_->cells.size();
    rows_->cells.insert(rows_->cells.end(), offsets_[set].begin(), offsets_[set].end());
    // In column order (they come in pass order), for the lookup by column.
    std::sort(rows_->cells.begin() + std::ptrdiff_t(first), rows_->cells.end(),
              [&](uint32_t a, uint32_t b) { return ValueColumn(bytes_, a) < ValueColumn(bytes_, b); });
  }
  // Checked before the cast below, so that a start position cannot be cut down to 32 bits.
  if (rows_->cells.size() >= UINT32_MAX) in_.fail("too many values");
  // Stores where this row's cells end, which is also where the next row's begin. Rows with 2, 0
  // and 3 values turn the starting 0 into 0, 2, 2, 5, so row r covers the cells from entry r up to
  // entry r + 1.
  rows_->rowStarts.push_back(static_cast<uint32_t>(rows_->cells.size()));
}

void Parser::readValues(const Table& t, std::vector<uint32_t>& offsets) {
  // Values come in pass order; a column whose index is not next is NULL. The
  // object-marker bytes cannot be used to find the end here: a column index may
  // have FE or FF as its low byte. Each value is kept as the offset of its
  // column index; its payload is checked here and read from there later.
  offsets.clear();
  // Takes column i's value if its index comes next, and otherwise leaves the cursor alone so that
  // the same two bytes are compared with a later column. Fewer than two bytes left is no fault
  // here; the end marker check below decides.
  auto visit = [&](size_t i) {
    const std::optional<uint16_t> next = in_.peek16();
    if (!next || *next != i) return;
    // Taken before the index is consumed, because ValueColumn and ValuePayload expect the offset
    // of the column index. It fits in 32 bits, since the body ends at the header's 32-bit
    // dictionary offset.
    offsets.push_back(static_cast<uint32_t>(in_.pos()));
    in_.GetFixed16("column index");
    skipValue(t.columns[i].dataType);
  };
  // From version 15 on, parent row references have a pass of their own between the plain and the
  // late columns. In earlier versions they come in the first pass, in column order with the rest.
  const bool parentRefPass = image_.version >= 15;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const DataType dt = t.columns[i].dataType;
    // With the columns dtInt32, dtMemo and dtDouble the first pass visits 0 and 2 and the last
    // pass visits 1, so the values are expected in the order 0, 2, 1.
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
  // A value that no pass took, such as one out of order or repeated, is still in front of the
  // cursor here, and its first byte is then read in place of the end marker.
  if (in_.GetFixed8("end of row values") != kObjectEnd) {
    in_.fail("row values out of order or of an unknown column");
  }
}

// Moves past one payload and checks that it lies within the body, without decoding it. It must
// agree with ValuePayload on where a payload ends, since that function later reads the same bytes
// without checks of its own.
void Parser::skipValue(DataType type) {
  const size_t fixed = PayloadSize(type);
  if (fixed != kVariableSize) {
    in_.GetBytes(fixed, "value");
    return;
  }
  switch (type) {
    case dtBCD: case dtFmtBCD: {
      // The length byte does not count itself. PutBcdFromScaled reaches its longest form at scale
      // 63: 63 digits take 32 bytes, and with the precision and sign bytes that makes 34.
      const uint8_t n = in_.GetFixed8("BCD length");
      if (n > kMaxBcdBytes) in_.fail("BCD value of " + std::to_string(n) + " bytes (at most 34)");
      in_.GetBytes(n, "BCD value");
      return;
    }
    default:
      // What is left here has neither a fixed size nor a BCD length, so a type outside the counted
      // list gives no way to find the next value.
      if (!IsCountedType(type)) in_.fail(std::string("a value of type ") + DataTypeName(type) + " cannot be read");
      in_.GetBytes(in_.GetFixed32("value length"), "value");
      return;
  }
}

// Relations are read only to check their form and to reach what follows them; nothing from them is
// stored in the image.
void Parser::readRelationList() {
  static const PropRule none[] = {{"", Kind::Bool}};
  static const PropRule rules[] = {
      {"Name", Kind::Str}, {"ChildTable", Kind::Str}, {"ChildKeyConstraint", Kind::Str},
      {"ChildColumnNames", Kind::Str}, {"Nested", Kind::Bool}, {"ParentTable", Kind::Str},
      {"ParentKeyConstraint", Kind::Str}, {"ParentColumnNames", Kind::Str}};
  readObject("RelationList", none, [&](size_t, PropValue) { in_.fail("unexpected property in 'RelationList'"); },
             [&](const std::string& child) {
               if (!iequals(child, "Relation")) in_.fail("unexpected object '" + child + "' in 'RelationList'");
               readObject("Relation", rules, [](size_t, PropValue) {}, [&](const std::string& inner) {
                 in_.fail("unexpected object '" + inner + "' in 'Relation'");
               });
             });
}

// Journals occur under the manager and under single tables. Both are checked alike, but only the
// manager's leaves a trace: its presence is recorded even when it is empty, and so is its save
// point.
void Parser::readJournal(bool managerLevel) {
  static const PropRule rules[] = {{"SavePoint", Kind::U32}};
  if (managerLevel) image_.hasJournal = true;
  readObject(
      "UpdatesJournal", rules,
      [&](size_t, PropValue v) {
        if (managerLevel) image_.savePoint = v.u;
      },
      [&](const std::string& child) {
        if (iequals(child, "Changes")) {
          readChanges(managerLevel);
        } else if (iequals(child, "Change")) {
          // Changes may be listed directly in the journal or grouped in a 'Changes' object; both
          // go through readChange and keep their order in the image.
          readChange(managerLevel);
        } else {
          in_.fail("unexpected object '" + child + "' in 'UpdatesJournal'");
        }
      });
}

void Parser::readChanges(bool managerLevel) {
  static const PropRule none[] = {{"", Kind::Bool}};
  readObject("Changes", none, [&](size_t, PropValue) { in_.fail("unexpected property in 'Changes'"); },
             [&](const std::string& child) {
               if (!iequals(child, "Change")) in_.fail("unexpected object '" + child + "' in 'Changes'");
               readChange(managerLevel);
             });
}

void Parser::readChange(bool managerLevel) {
  static const PropRule rules[] = {{"TabID", Kind::I32}, {"RowID", Kind::U32}, {"ChangeNumber", Kind::U32}};
  Change c;
  // Stays at -1 when the change names no table.
  c.tabId = -1;
  readObject(
      "Change", rules,
      [&](size_t k, PropValue v) {
        switch (k) {
          case 0: c.tabId = v.i; break;
          case 1: c.rowId = v.u; break;
          case 2: c.changeNumber = v.u; break;
        }
      },
      [&](const std::string& child) { in_.fail("unexpected object '" + child + "' in 'Change'"); });
  // The change list is stored only when the whole image is kept. Otherwise the change has still
  // been read to its end marker, which the objects after it depend on.
  if (managerLevel && !rows_) image_.changes.push_back(c);
}

}  // namespace

// Payloads and names are copied into the result as strings, so the caller may release the bytes
// afterwards. A fault is thrown as std::runtime_error and no partial image is returned.
Image ReadImage(std::string_view bytes) {
  Image image;
  Parser(bytes, image, nullptr).run();
  return image;
}

// Reads without a bounds check, so the offset must be one that readValues recorded for these same
// bytes.
uint16_t ValueColumn(std::string_view bytes, uint32_t at) { return DecodeFixed16(bytes.data() + at); }

// Needs an offset recorded by readValues and the type of that value's column. The view returned
// leaves out the column index and the length. For a value at 100, a dtInt32 payload is 102 to 105,
// a dtBCD payload starts at 103 after its length byte, and a dtMemo payload at 106 after its four.
std::string_view ValuePayload(std::string_view bytes, uint32_t at, DataType type) {
  const size_t p = size_t(at) + 2;
  const size_t fixed = PayloadSize(type);
  if (fixed != kVariableSize) return bytes.substr(p, fixed);
  if (type == dtBCD || type == dtFmtBCD) return bytes.substr(p + 1, static_cast<unsigned char>(bytes[p]));
  return bytes.substr(p + 4, DecodeFixed32(bytes.data() + p));
}

MemTable ReadMemTable(std::string bytes) {
  // Cell offsets are kept as uint32_t, so a larger image could hold positions they cannot express.
  if (bytes.size() >= UINT32_MAX) throw std::runtime_error("Invalid dataset image: larger than 4 GiB");
  auto data = std::make_shared<MemTableData>();
  // The image moves to its final place before it is parsed, so the parser's view and the stored
  // offsets refer to the string that stays with the index. That string must not change from here
  // on.
  data->image = std::move(bytes);
  // Room for the most values and rows the image can hold (a value takes at least
  // two bytes of it, a row three), so the index is never copied to grow; only the
  // part written takes memory.
  data->cells.reserve(data->image.size() / 2);
  data->rowStarts.reserve(data->image.size() / 3 + 2);
  // The first row starts at cell 0. With this entry in front there is always one more start than
  // there are rows, even for a table without rows.
  data->rowStarts.push_back(0);
  // Only a carrier for the first table's columns: its rows go to data instead, and the rest of it
  // is dropped on return.
  Image image;
  Parser(data->image, image, data.get()).run();
  // A table without rows is accepted; an image without a table has no columns to describe the
  // result.
  if (image.tables.empty()) throw std::runtime_error("Invalid dataset image: it holds no table");
  MemTable m;
  for (const Column& c : image.tables.front().columns) {
    m.columns.push_back(MemColumn{c.name, c.dataType, c.size, c.precision, c.scale, (c.attrs & caAllowNull) != 0});
    // Kept next to the offsets in column order, because ValuePayload cannot find a payload's
    // bounds without the column's type.
    data->types.push_back(c.dataType);
  }
  // Comes last because it gives up data, whose types the loop above still fills in.
  m.rows = MemRows(std::move(data));
  return m;
}

}  // namespace vendas::image
