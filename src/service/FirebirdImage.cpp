/*
 * Turns the result of a Firebird query into a dataset image: column descriptions first, then rows,
 * written through an ImageWriter. Planning settles for each column both the type announced in the
 * image and the FbValue conversion its fetched bytes will need, so the row stage only follows the
 * plan. The first table after the top-level FROM is taken as the base table; columns whose
 * relation matches it are marked updatable, while expressions and joined columns are marked
 * read-only. WriteQueryImage drives the sequence: open the query, find the base table and its key,
 * plan, then begin, rows and finish on the writer.
 */
#include "service/FirebirdImage.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "text/SqlText.h"
#include "text/Text.h"

namespace vendas {

using namespace image;

namespace {

// Firebird character set ids that need more than the stored bytes.
constexpr unsigned kCharSetOctets = 1;
constexpr unsigned kCharSetUnicodeFss = 3;
constexpr unsigned kCharSetUtf8 = 4;

// Longest text kept as a string column; longer text travels as a blob type.
constexpr unsigned kMaxStringSize = 32767;

// Firebird DATE 0 (1858-11-17) as a day number.
constexpr int32_t kFirebirdDateZero = 678576;

// The dollar sign counts as part of a word, so a system name such as RDB$RELATIONS is read whole.
bool isWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

std::string upper(std::string_view s) { return text::toUpperAscii(s); }

using text::iequals;

// Picks the integer type by the fetched width and sign-extends it to 64 bits. The bytes go through
// memcpy because the field pointer need not be aligned for the type. Any width other than 2, 4 or
// 8 throws.
int64_t rawInteger(const RawField& f) {
  switch (f.size) {
    case 2: {
      int16_t v;
      std::memcpy(&v, f.data, 2);
      return v;
    }
    case 4: {
      int32_t v;
      std::memcpy(&v, f.data, 4);
      return v;
    }
    case 8: {
      int64_t v;
      std::memcpy(&v, f.data, 8);
      return v;
    }
    default:
      throw std::runtime_error("unexpected width " + std::to_string(f.size) + " of a fetched integer");
  }
}

// Guards the fixed-size memcpy calls that follow it. A wider field passes, and only the leading
// bytes are then read.
void requireSize(const RawField& f, unsigned size, const char* what) {
  if (f.size < size) throw std::runtime_error(std::string("short fetched ") + what + " value");
}

// Firebird counts time in ten-thousandths of a second since midnight, so dividing by 10 gives
// milliseconds. For example 522155000 becomes 52215500 ms, which splits into 14:30:15 with
// fractions 500. Anything finer than a millisecond is cut off, not rounded.
TimeStamp timeStampOf(int32_t fbDate, uint32_t fbTime) {
  int y, m, d;
  DateFromOrdinal(fbDate + kFirebirdDateZero, y, m, d);
  TimeStamp t;
  t.year = static_cast<int16_t>(y);
  t.month = static_cast<uint16_t>(m);
  t.day = static_cast<uint16_t>(d);
  const uint32_t ms = fbTime / 10;
  t.hour = static_cast<uint16_t>(ms / 3600000);
  t.minute = static_cast<uint16_t>(ms / 60000 % 60);
  t.second = static_cast<uint16_t>(ms / 1000 % 60);
  t.fractions = ms % 1000;
  return t;
}

// Drops the blank padding of a fixed-length CHAR; a value of blanks alone becomes empty. The
// result is a view into the fetched bytes, so it must be used before that buffer is reused.
std::string_view trimBlanks(const RawField& f) {
  std::string_view s(reinterpret_cast<const char*>(f.data), f.size);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// Scans the statement word by word, stepping over quoted text and tracking parentheses so that
// only a FROM at depth 0 counts. In "SELECT EXTRACT(YEAR FROM D) FROM VENDAS" the first FROM sits
// at depth 1 and is passed over, giving VENDAS. The name comes back as typed, quotes included,
// because RelationNameOf needs them to decide about case.
std::string FirstTableAfterFrom(std::string_view sql) {
  int depth = 0;
  size_t i = 0;
  while ((i = sql::skipBlanks(sql, i)) < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      i = sql::skipQuotedOrComment(sql, i);
    } else if (c == '(') {
      ++depth, ++i;
    } else if (c == ')') {
      // Clamped at 0 so that a stray closing parenthesis cannot hide a later top-level FROM.
      depth = std::max(0, depth - 1), ++i;
    } else if (isWordChar(c)) {
      const size_t start = i;
      while (i < sql.size() && isWordChar(sql[i])) ++i;
      if (depth == 0 && iequals(sql.substr(start, i - start), "FROM")) {
        const size_t t = sql::skipBlanks(sql, i);
        if (t >= sql.size()) return "";
        if (sql[t] == '"') return std::string(sql.substr(t, sql::skipQuotedOrComment(sql, t) - t));
        // If a parenthesis follows FROM, as with a derived table, no word characters are found and
        // the result is empty, which callers treat as having no base table.
        size_t e = t;
        while (e < sql.size() && isWordChar(sql[e])) ++e;
        return std::string(sql.substr(t, e - t));
      }
    } else {
      ++i;
    }
  }
  return "";
}

// Gives the name in the form the catalogue stores it, since it is later compared exactly with the
// relation reported for each column. Unquoted names fold to upper case; quoted ones keep their
// case and lose the outer quotes, so "a""b" becomes a"b.
std::string RelationNameOf(std::string_view typedName) {
  if (typedName.size() >= 2 && typedName.front() == '"' && typedName.back() == '"') {
    std::string name;
    for (size_t i = 1; i + 1 < typedName.size(); ++i) {
      name.push_back(typedName[i]);
      if (typedName[i] == '"') ++i;  // a doubled quote
    }
    return name;
  }
  return upper(typedName);
}

// Describes one result column and, when plan is not null, reports how its values must be
// converted. The switch settles type, size and conversion; the code after it adds the flags that
// depend on nullability and origin. The position is zero-based, while sourceId starts at 1.
Column ColumnFromFirebird(const ColumnInfo& info, int position, std::string_view baseRelation,
                          const std::vector<std::string>& primaryKey, FirebirdColumnPlan* plan) {
  Column c;
  FirebirdColumnPlan p;
  c.name = info.name;
  c.sourceName = info.name;
  c.sourceId = position + 1;
  bool blob = false;
  // Firebird reports decimal places as a negative scale, so NUMERIC(9,2) arrives as -2 and becomes
  // 2 here.
  const int scale = -info.scale;

  // Chooses the type of a scaled integer. Up to 4 decimals it takes the type passed in; beyond
  // that it needs dtFmtBCD. A Long with 2 decimals is sent as dtCurrency, one with 6 as dtFmtBCD.
  // The FbValue must change together with the type, as the two decide the bytes written.
  auto scaled = [&](DataType small, int precision) {
    c.precision = precision;
    c.scale = scale;
    c.sourcePrecision = precision;
    c.sourceScale = scale;
    p.scale = scale;
    if (scale <= 4) {
      c.dataType = small;
      p.value = small == dtCurrency ? FbValue::Currency : FbValue::Bcd;
    } else {
      c.dataType = dtFmtBCD;
      p.value = FbValue::Bcd;
    }
  };

  switch (info.type) {
    case SqlType::Short:
    case SqlType::Long:
    case SqlType::Int64:
      if (scale < 0 || scale > 18) throw std::runtime_error("column " + info.name + " has an unsupported scale");
      if (scale == 0) {
        c.dataType = info.type == SqlType::Short ? dtInt16 : info.type == SqlType::Long ? dtInt32 : dtInt64;
        p.value = FbValue::Integer;
      } else if (info.type == SqlType::Short) {
        scaled(dtCurrency, 4);
      } else if (info.type == SqlType::Long) {
        scaled(dtCurrency, 9);
      } else {
        scaled(dtBCD, 18);
      }
      break;
    case SqlType::Float:
      c.dataType = dtSingle;
      c.precision = c.sourcePrecision = 8;
      p.value = FbValue::Single;
      break;
    case SqlType::Double:
      c.dataType = dtDouble;
      c.precision = c.sourcePrecision = 16;
      p.value = FbValue::Double;
      break;
    case SqlType::Date:
      c.dataType = dtDate;
      p.value = FbValue::Date;
      break;
    case SqlType::Time:
      c.dataType = dtTime;
      p.value = FbValue::Time;
      break;
    case SqlType::Timestamp:
      c.dataType = dtDateTimeStamp;
      p.value = FbValue::TimeStamp;
      break;
    case SqlType::Boolean:
      c.dataType = dtBoolean;
      p.value = FbValue::Boolean;
      break;
    case SqlType::Text:
    case SqlType::VarText: {
      const bool fixed = info.type == SqlType::Text;
      // A row key is raw bytes and leaves the switch here, before any character set or
      // fixed-length handling, so its trailing bytes are never trimmed as blanks.
      if (info.dbKey) {
        c.dataType = dtByteString;
        c.size = static_cast<int32_t>(info.length);
        c.attrs |= caROWID | caAllowNull;
        p.value = FbValue::Bytes;
        break;
      }
      const bool wide = info.charSet == kCharSetUtf8 || info.charSet == kCharSetUnicodeFss;
      // Long text is announced as a blob type but keeps a text conversion, because its content is
      // still fetched inline with the row. Only true blob columns get FbValue::Blob.
      if (info.length > kMaxStringSize) {
        c.dataType = info.charSet == kCharSetOctets ? dtBlob : wide ? dtWideMemo : dtMemo;
        c.attrs |= caBlobData;
        blob = true;
        p.value = wide ? (fixed ? FbValue::WideTrimmed : FbValue::Wide)
                       : (fixed && info.charSet != kCharSetOctets ? FbValue::BytesTrimmed : FbValue::Bytes);
        break;
      }
      // OCTETS data is binary, so even a fixed-length column uses Bytes: a trailing 0x20 is data
      // there, not padding.
      if (info.charSet == kCharSetOctets) {
        c.dataType = dtByteString;
        c.size = static_cast<int32_t>(info.length);
        p.value = FbValue::Bytes;
      } else if (wide) {
        // The reported length is in bytes for the widest characters, so it is divided to get a
        // size in characters: 40 bytes of UTF8 give 10. The max keeps the size at 1 or more.
        const unsigned perChar = info.charSet == kCharSetUtf8 ? 4 : 3;
        c.dataType = dtWideString;
        c.size = static_cast<int32_t>(std::max(1u, info.length / perChar));
        p.value = fixed ? FbValue::WideTrimmed : FbValue::Wide;
      } else {
        c.dataType = dtAnsiString;
        c.size = static_cast<int32_t>(info.length);
        p.value = fixed ? FbValue::BytesTrimmed : FbValue::Bytes;
      }
      c.sourceSize = c.size;
      if (fixed) c.attrs |= caFixedLen;
      // Strings longer than the inline size are stored out of row.
      if (c.size > kInlineDataSize) c.attrs |= caBlobData;
      break;
    }
    case SqlType::Blob:
      c.dataType = info.subType == 1 ? dtMemo : dtBlob;
      c.attrs |= caBlobData;
      blob = true;
      p.value = FbValue::Blob;
      break;
    case SqlType::Other:
      throw std::runtime_error("column " + info.name + " has a type that cannot be sent in a dataset");
  }

  // Columns announced as blobs, long text included, are left out of searching.
  if (!blob) c.attrs |= caSearchable;
  if (info.nullable) c.attrs |= caAllowNull;

  if (info.relation.empty()) {
    // An expression or constant: read-only, no origin table.
    c.attrs |= caReadOnly | caDefault | caExpr;
    c.options |= coAllowNull | coReadOnly | coAfterInsChanged | coAfterUpdChanged;
    c.originColName = c.sourceName;
  } else if (!baseRelation.empty() && info.relation == baseRelation) {
    c.attrs |= caBase;
    c.options |= coInUpdate | coInWhere;
    if (info.nullable) c.options |= coAllowNull;
    // The key flag follows the column's origin field, not the name it is sent under:
    // "ID AS VEN_ID" is still the key, "NOME AS ID" is not.
    const std::string origin = info.field.empty() ? upper(c.name) : info.field;
    if (std::find(primaryKey.begin(), primaryKey.end(), origin) != primaryKey.end()) c.options |= coInKey;
    c.originTabName = info.relation;
    c.originColName = info.field.empty() ? c.sourceName : info.field;
  } else {
    // A column of another (joined) table.
    c.attrs |= caDefault;
    c.options |= coAllowNull | coReadOnly | coAfterInsChanged | coAfterUpdChanged;
    c.originTabName = info.relation;
    c.originColName = info.field.empty() ? c.sourceName : info.field;
  }
  if (plan) *plan = p;
  return c;
}

// Builds the table and column descriptions together with the conversions. Entry i of values
// belongs to entry i of columns, so both must keep the query's column order.
FirebirdImagePlan PlanFirebirdImage(const std::vector<ColumnInfo>& columns, std::string_view sql,
                                    const std::string& tableName, const std::vector<std::string>& primaryKey) {
  FirebirdImagePlan plan;
  plan.manager.updatesRegistry = true;
  plan.table.name = tableName;
  plan.table.sourceName = FirstTableAfterFrom(sql);
  plan.table.sourceId = 1;
  plan.table.enforceConstraints = false;
  plan.table.minimumCapacity = 50;
  const std::string baseRelation = plan.table.sourceName.empty() ? "" : RelationNameOf(plan.table.sourceName);

  plan.columns.reserve(columns.size());
  // Sized before the loop because each pass hands out a pointer to its own element.
  plan.values.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    Column c = ColumnFromFirebird(columns[i], static_cast<int>(i), baseRelation, primaryKey, &plan.values[i]);
    // Column names are unique: a repeated name gets _1, _2, ...
    auto taken = [&](const std::string& n) {
      return std::any_of(plan.columns.begin(), plan.columns.end(),
                         [&](const Column& o) { return iequals(o.name, n); });
    };
    // Only the sent name changes; sourceName and the origin fields keep what was set before. The
    // comparison ignores case and each candidate is checked too, so ID, ID_1, id becomes ID, ID_1,
    // id_2.
    if (taken(c.name)) {
      for (int k = 1;; ++k) {
        std::string candidate = c.name + "_" + std::to_string(k);
        if (!taken(candidate)) {
          c.name = std::move(candidate);
          break;
        }
      }
    }
    plan.columns.push_back(std::move(c));
  }
  return plan;
}

// Writes one fetched value in the form the plan chose for its column. There is no null test here,
// so a null must be handled before the call. The wide argument is a scratch buffer passed in so
// that its storage can be reused between values.
void PutFirebirdValue(ImageWriter& w, int col, const FirebirdColumnPlan& p, const RawField& f, std::string& wide) {
  switch (p.value) {
    case FbValue::Integer:
      switch (f.size) {
        case 2: w.putInt16(col, static_cast<int16_t>(rawInteger(f))); break;
        case 4: w.putInt32(col, static_cast<int32_t>(rawInteger(f))); break;
        // Widths other than 2 and 4 land here, and rawInteger throws unless the width is 8.
        default: w.putInt64(col, rawInteger(f)); break;
      }
      break;
    case FbValue::Currency: {
      // Currency is a 64-bit integer with 4 implied decimals, so the raw value is raised to that
      // scale: 12345 at scale 2 is 123.45 and is written as 1234500. The planner picks Currency
      // only for scales 1 to 4 on 16- and 32-bit columns, which keeps the index in range and the
      // product within 64 bits.
      static constexpr int64_t kPow10[] = {10000, 1000, 100, 10, 1};
      w.putInt64(col, rawInteger(f) * kPow10[p.scale]);
      break;
    }
    case FbValue::Bcd:
      w.putBcdScaled(col, rawInteger(f), p.scale);
      break;
    case FbValue::Single: {
      requireSize(f, 4, "FLOAT");
      float v;
      std::memcpy(&v, f.data, 4);
      w.putSingle(col, v);
      break;
    }
    case FbValue::Double: {
      requireSize(f, 8, "DOUBLE PRECISION");
      double v;
      std::memcpy(&v, f.data, 8);
      w.putDouble(col, v);
      break;
    }
    case FbValue::Date: {
      requireSize(f, 4, "DATE");
      int32_t d;
      std::memcpy(&d, f.data, 4);
      // Shifts the day count from Firebird's base to the image's: DATE 0 is written as 678576.
      w.putInt32(col, d + kFirebirdDateZero);
      break;
    }
    case FbValue::Time: {
      requireSize(f, 4, "TIME");
      uint32_t t;
      std::memcpy(&t, f.data, 4);
      // Sent as milliseconds since midnight, so 01:00:00, fetched as 36000000, is written as
      // 3600000.
      w.putInt32(col, static_cast<int32_t>(t / 10));
      break;
    }
    case FbValue::TimeStamp: {
      requireSize(f, 8, "TIMESTAMP");
      int32_t d;
      uint32_t t;
      std::memcpy(&d, f.data, 4);
      std::memcpy(&t, f.data + 4, 4);
      w.putTimeStamp(col, timeStampOf(d, t));
      break;
    }
    case FbValue::Boolean:
      requireSize(f, 1, "BOOLEAN");
      w.putBoolean(col, f.data[0] != 0);
      break;
    case FbValue::Bytes:
      w.putBytes(col, std::string_view(reinterpret_cast<const char*>(f.data), f.size));
      break;
    case FbValue::BytesTrimmed:
      w.putBytes(col, trimBlanks(f));
      break;
    case FbValue::Wide:
    case FbValue::WideTrimmed: {
      const std::string_view utf8 = p.value == FbValue::WideTrimmed
                                        ? trimBlanks(f)
                                        : std::string_view(reinterpret_cast<const char*>(f.data), f.size);
      // The conversion appends, so text left from the previous value must be cleared first.
      wide.clear();
      text::appendUtf16leFromUtf8(wide, utf8);
      w.putBytes(col, wide);
      break;
    }
    case FbValue::Blob:
      throw std::logic_error("blob values are read with readBlob");
  }
}

// The query must be open before its columns are read, and the plan must be complete before begin,
// since the column descriptions precede the rows. An already active query is used as it stands,
// without being reopened.
void WriteQueryImage(Query& query, ImageSink& sink) {
  if (!query.active()) query.open();
  const std::vector<ColumnInfo>& columns = query.columns();
  const std::string typed = FirstTableAfterFrom(query.sql());
  const std::string baseRelation = typed.empty() ? "" : RelationNameOf(typed);
  // The key is looked up only when some column comes from the base table.
  std::vector<std::string> primaryKey;
  // Uses the same exact comparison as ColumnFromFirebird, so skipping the lookup cannot lose a key
  // flag: with no matching column, none would be set.
  if (!baseRelation.empty() &&
      std::any_of(columns.begin(), columns.end(), [&](const ColumnInfo& c) { return c.relation == baseRelation; })) {
    primaryKey = query.primaryKey(baseRelation);
  }
  const FirebirdImagePlan plan = PlanFirebirdImage(columns, query.sql(), query.name(), primaryKey);
  ImageWriter w(sink);
  w.begin(plan.manager, plan.table, plan.columns);
  WriteFirebirdRows(w, plan, query);
  w.finish();
}

}  // namespace vendas
