// Firebird result -> dataset image: the column mapping from a Firebird
// description, and row payloads from fetched row buffers (given here as byte
// strings laid out as the database hands them out).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "service/FirebirdImage.h"
#include "service/wire/ImageFixtures.h"

using namespace vendas;
using namespace vendas::image;

namespace {

// Character set ids as put in ColumnInfo::charSet. The cases below need them because column
// lengths are in bytes: with kUtf8 a length of 40 is expected to become 10 characters, with
// kUnicodeFss 9 becomes 3, while kWin1252 keeps 60 as 60. kOctets turns a character type into a
// byte string.
constexpr unsigned kWin1252 = 53, kUtf8 = 4, kUnicodeFss = 3, kOctets = 1;

// Builds a column description as the server would report it. Length is in bytes and scale is zero
// or negative, so NUMERIC(9,2) is passed as Long, 4, -2. The default relation "T" is the table
// most tests select from, which makes such a column a base column.
ColumnInfo fb(std::string name, SqlType type, unsigned length = 0, int scale = 0, unsigned charSet = 0,
              bool nullable = true, std::string relation = "T") {
  ColumnInfo c;
  // The copy into field has to come before the move on the next line, which leaves name in an
  // unspecified state.
  c.field = name;
  c.name = std::move(name);
  c.relation = std::move(relation);
  c.type = type;
  c.length = length;
  c.scale = scale;
  c.charSet = charSet;
  c.nullable = nullable;
  // An empty relation stands for an expression, which has no origin field either. Tests that need
  // another mix of field and relation overwrite field afterwards.
  if (c.relation.empty()) c.field.clear();
  return c;
}

// Copies the value's bytes in host order, so the little-endian byte strings expected further down
// hold on a little-endian host. The type of v decides the width, which is why callers write
// le<int16_t>(125) rather than le(125).
template <class T>
std::string le(T v) {
  std::string s(sizeof v, '\0');
  std::memcpy(s.data(), &v, sizeof v);
  return s;
}

// Fetched rows: per column the raw bytes, or nullopt for NULL.
struct FakeRows {
  // Outer vector is the rows, inner one the columns in the order of the plan. Each row needs an
  // entry for every column, since raw and readBlob index without a bounds check.
  std::vector<std::vector<std::optional<std::string>>> rows;
  size_t at = 0;
  bool eof() const { return at >= rows.size(); }
  void next() { ++at; }
  // The returned field points into the stored string, so it stays valid only while rows is left
  // unchanged. next() merely moves the index and does not invalidate it.
  RawField raw(int c) const {
    const auto& v = rows[at][size_t(c)];
    // A default RawField stands for NULL. An empty string takes the other path and gives a field
    // of size 0 with the null flag false, so the two stay distinct.
    if (!v) return RawField{};
    return RawField{reinterpret_cast<const unsigned char*>(v->data()), static_cast<unsigned>(v->size()), false};
  }
  // On NULL it returns false and leaves out as it was, so the caller has to look at the result
  // before using out.
  bool readBlob(int c, std::string& out) const {
    const auto& v = rows[at][size_t(c)];
    if (!v) return false;
    out = *v;
    return true;
  }
};

// Runs the writer in its required order: begin with the plan's header data, then the rows, then
// finish, and only then is the sink's image taken. The rows come by value, so the cursor that
// advances is the copy's and the caller's rows stay at the start.
std::string writeImage(const FirebirdImagePlan& plan, FakeRows rows) {
  MemoryImageSink sink;
  ImageWriter w(sink);
  w.begin(plan.manager, plan.table, plan.columns);
  WriteFirebirdRows(w, plan, rows);
  w.finish();
  return sink.image;
}

}  // namespace

// The word FROM counts only as a keyword at the top level. Those inside substring(...), string
// literals, quoted names, comments or longer words such as XFROMY are passed over. A subselect
// after FROM, or no FROM at all, gives an empty string. The table comes back as typed, quotes
// included.
TEST(FirstTableAfterFromTest, FindsTheFirstTableAsTyped) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SELECT ID, NOME FROM CLIENTE", "CLIENTE"},
      {"select a from tb_tanque t where x=1", "tb_tanque"},
      {"SELECT ID AS CLI_ID,substring(RAZAOSOCIAL FROM 1 FOR 50) AS CLI_RAZAO FROM TBCLIENTES WHERE IDVENDEDOR=:ID",
       "TBCLIENTES"},
      {"SELECT ID AS IMG_ID FROM  TBPRODUTO WHERE IMAGEM IS NOT NULL", "TBPRODUTO"},
      {"SELECT 'S' AS BAN_VENDA,1 AS PARCELAS from TBFORMAPGTO", "TBFORMAPGTO"},
      {"SELECT  PED_DTSAI , NF_PED_NNF       FROM G_PED       LEFT JOIN PED_NF ON G_PED.PED_NR=NF_PED_NRPED", "G_PED"},
      {"SELECT 'FROM X' AS A, \"FROM\" FROM /* FROM Y */ -- FROM Z\n REAL_T", "REAL_T"},
      {"SELECT * FROM \"Mixed \"\"Name\"\"\" WHERE 1=1", "\"Mixed \"\"Name\"\"\""},
      {"SELECT XFROMY FROM T1", "T1"},
      {"SELECT * FROM (SELECT * FROM T2) D", ""},
      {"SELECT 1 AS X", ""},
  };
  for (const auto& [sql, table] : cases) EXPECT_EQ(FirstTableAfterFrom(sql), table) << sql;
  // RelationNameOf turns the typed form into the stored one, to match the relation the server
  // reports: unquoted names are upper-cased, quoted ones keep their case, lose the outer quotes
  // and have doubled quotes reduced to one.
  EXPECT_EQ(RelationNameOf("tb_tanque"), "TB_TANQUE");
  EXPECT_EQ(RelationNameOf("\"Mixed \"\"Name\"\"\""), "Mixed \"Name\"");
}

// Each case gives one server description and the column expected from it. The source fields repeat
// precision, scale and size, except for the DB_KEY column, whose size is 8 but whose source size
// is 0.
TEST(FirebirdColumnsTest, TypeMapping) {
  struct Case {
    const char* label;
    ColumnInfo info;
    DataType type;
    int precision, scale, size;
    int sourcePrecision, sourceScale, sourceSize;
    uint32_t attrs;  // among Searchable, FixedLen, BlobData, ROWID
  };
  ColumnInfo dbKey = fb("DB_KEY", SqlType::Text, 8, 0, kOctets);
  // The flag, not the name or the OCTETS set, marks the row id. The CHAR(4) OCTETS case has the
  // same type and character set but expects caFixedLen where this one expects caROWID.
  dbKey.dbKey = true;
  ColumnInfo textBlob = fb("OBS", SqlType::Blob);
  // Subtype 1 makes the blob a memo. The plain BLOB case leaves the subtype at its default and
  // expects dtBlob.
  textBlob.subType = 1;
  const uint32_t S = caSearchable;
  // Precision follows the storage type, not the declaration: 4 for Short, 9 for Long and 18 for
  // Int64, so NUMERIC(15,2) expects 18. With a scale, Short and Long become currency at up to four
  // decimals here and dtFmtBCD at six; Int64 becomes dtBCD at two decimals and dtFmtBCD at six.
  const std::vector<Case> cases = {
      {"SMALLINT", fb("A", SqlType::Short, 2), dtInt16, 0, 0, 0, 0, 0, 0, S},
      {"INTEGER", fb("A", SqlType::Long, 4), dtInt32, 0, 0, 0, 0, 0, 0, S},
      {"BIGINT", fb("A", SqlType::Int64, 8), dtInt64, 0, 0, 0, 0, 0, 0, S},
      {"NUMERIC(4,2)", fb("A", SqlType::Short, 2, -2), dtCurrency, 4, 2, 0, 4, 2, 0, S},
      {"NUMERIC(9,2)", fb("A", SqlType::Long, 4, -2), dtCurrency, 9, 2, 0, 9, 2, 0, S},
      {"NUMERIC(9,4)", fb("A", SqlType::Long, 4, -4), dtCurrency, 9, 4, 0, 9, 4, 0, S},
      {"NUMERIC(9,6)", fb("A", SqlType::Long, 4, -6), dtFmtBCD, 9, 6, 0, 9, 6, 0, S},
      {"NUMERIC(15,2)", fb("A", SqlType::Int64, 8, -2), dtBCD, 18, 2, 0, 18, 2, 0, S},
      {"NUMERIC(18,6)", fb("A", SqlType::Int64, 8, -6), dtFmtBCD, 18, 6, 0, 18, 6, 0, S},
      {"FLOAT", fb("A", SqlType::Float, 4), dtSingle, 8, 0, 0, 8, 0, 0, S},
      {"DOUBLE PRECISION", fb("A", SqlType::Double, 8), dtDouble, 16, 0, 0, 16, 0, 0, S},
      {"CHAR(2) WIN1252", fb("A", SqlType::Text, 2, 0, kWin1252), dtAnsiString, 0, 0, 2, 0, 0, 2, S | caFixedLen},
      {"VARCHAR(60) WIN1252", fb("A", SqlType::VarText, 60, 0, kWin1252), dtAnsiString, 0, 0, 60, 0, 0, 60, S},
      {"VARCHAR(60) NONE", fb("A", SqlType::VarText, 60, 0, 0), dtAnsiString, 0, 0, 60, 0, 0, 60, S},
      {"VARCHAR(2000)", fb("A", SqlType::VarText, 2000, 0, kWin1252), dtAnsiString, 0, 0, 2000, 0, 0, 2000,
       S | caBlobData},
      {"VARCHAR(10) UTF8", fb("A", SqlType::VarText, 40, 0, kUtf8), dtWideString, 0, 0, 10, 0, 0, 10, S},
      {"CHAR(3) UNICODE_FSS", fb("A", SqlType::Text, 9, 0, kUnicodeFss), dtWideString, 0, 0, 3, 0, 0, 3,
       S | caFixedLen},
      {"CHAR(4) OCTETS", fb("A", SqlType::Text, 4, 0, kOctets), dtByteString, 0, 0, 4, 0, 0, 4, S | caFixedLen},
      {"BLOB SUB_TYPE TEXT", textBlob, dtMemo, 0, 0, 0, 0, 0, 0, caBlobData},
      {"BLOB", fb("A", SqlType::Blob), dtBlob, 0, 0, 0, 0, 0, 0, caBlobData},
      {"DATE", fb("A", SqlType::Date, 4), dtDate, 0, 0, 0, 0, 0, 0, S},
      {"TIME", fb("A", SqlType::Time, 4), dtTime, 0, 0, 0, 0, 0, 0, S},
      {"TIMESTAMP", fb("A", SqlType::Timestamp, 8), dtDateTimeStamp, 0, 0, 0, 0, 0, 0, S},
      {"BOOLEAN", fb("A", SqlType::Boolean, 1), dtBoolean, 0, 0, 0, 0, 0, 0, S},
      {"RDB$DB_KEY", dbKey, dtByteString, 0, 0, 8, 0, 0, 0, S | caROWID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Column col = ColumnFromFirebird(c.info, 0, "T", {}, nullptr);
    // Comparing names rather than enum values makes a failure readable, and the std::string makes
    // it a comparison of text.
    EXPECT_EQ(DataTypeName(col.dataType), std::string(DataTypeName(c.type)));
    EXPECT_EQ(col.precision, c.precision);
    EXPECT_EQ(col.scale, c.scale);
    EXPECT_EQ(col.size, c.size);
    EXPECT_EQ(col.sourcePrecision, c.sourcePrecision);
    EXPECT_EQ(col.sourceScale, c.sourceScale);
    EXPECT_EQ(col.sourceSize, c.sourceSize);
    // The mask leaves out bits that depend on nullability and origin, such as caAllowNull and
    // caBase, which the next test checks in full.
    EXPECT_EQ(col.attrs & (caSearchable | caFixedLen | caBlobData | caROWID), c.attrs);
  }
  // A type without a mapping must throw rather than yield a column of some default type.
  ColumnInfo array = fb("ARR", SqlType::Other);
  EXPECT_THROW(ColumnFromFirebird(array, 0, "T", {}, nullptr), std::runtime_error);
}

// The first table after FROM is G_PED, so its two columns are base columns, those of PED_NF are
// joined ones, and the column without a relation is an expression. The key list names PED_NR only.
TEST(FirebirdColumnsTest, BaseJoinedAndExpressionColumns) {
  const std::vector<ColumnInfo> info = {
      fb("PED_NR", SqlType::Long, 4, 0, 0, false, "G_PED"),
      fb("PED_STATUS", SqlType::VarText, 20, 0, kWin1252, true, "G_PED"),
      fb("NF_PED_NNF", SqlType::Long, 4, 0, 0, true, "PED_NF"),
      fb("NF_PED_NRPED", SqlType::Long, 4, 0, 0, false, "PED_NF"),
      fb("CLI_CREDITO", SqlType::Long, 4, 0, 0, false, ""),
  };
  const FirebirdImagePlan plan = PlanFirebirdImage(
      info, "SELECT PED_NR, PED_STATUS, NF_PED_NNF, NF_PED_NRPED, 0 AS CLI_CREDITO FROM G_PED LEFT JOIN PED_NF ON 1=1",
      "fQRY_SQL", {"PED_NR"});
  ASSERT_EQ(plan.columns.size(), 5u);
  const Column& key = plan.columns[0];
  EXPECT_EQ(key.attrs, caSearchable | caBase);
  EXPECT_EQ(key.options, coInUpdate | coInWhere | coInKey);
  EXPECT_EQ(key.originTabName, "G_PED");
  EXPECT_EQ(key.originColName, "PED_NR");
  // Source ids count from 1, so the column at index 0 has id 1.
  EXPECT_EQ(key.sourceId, 1);
  EXPECT_EQ(plan.columns[1].attrs, caSearchable | caAllowNull | caBase);
  EXPECT_EQ(plan.columns[1].options, coAllowNull | coInUpdate | coInWhere);
  // Joined: read-only, AllowNull only when the server says nullable.
  const uint32_t joinedOptions = coAllowNull | coReadOnly | coAfterInsChanged | coAfterUpdChanged;
  // A joined column carries caDefault in place of caBase, and caAllowNull follows the server's
  // flag: this one is nullable, the next is not.
  EXPECT_EQ(plan.columns[2].attrs, caSearchable | caAllowNull | caDefault);
  EXPECT_EQ(plan.columns[2].options, joinedOptions);
  EXPECT_EQ(plan.columns[3].attrs, caSearchable | caDefault);
  EXPECT_EQ(plan.columns[3].originTabName, "PED_NF");
  // An expression: read-only, no origin table, its own name as origin column.
  const Column& expr = plan.columns[4];
  EXPECT_EQ(expr.attrs, caSearchable | caReadOnly | caDefault | caExpr);
  // The options include coAllowNull even though the description says not nullable; the attributes
  // above do not have caAllowNull.
  EXPECT_EQ(expr.options, joinedOptions);
  EXPECT_EQ(expr.originTabName, "");
  EXPECT_EQ(expr.originColName, "CLI_CREDITO");
  EXPECT_EQ(plan.table.sourceName, "G_PED");

  // The key is matched by the column's origin field, whatever name it is sent under.
  struct KeyCase {
    const char* alias;
    const char* field;
    const char* relation;
    bool key;
  };
  const KeyCase keyCases[] = {
      {"VEN_ID", "ID", "TBVENDEDORES", true},    // aliased key column
      {"ID", "NOME", "TBVENDEDORES", false},     // another column sent under the key's name
      {"ID", "ID", "OUTRA", false},              // the same name in a joined table
      {"ID", "", "TBVENDEDORES", true},          // no origin field reported: its own name
  };
  for (const KeyCase& k : keyCases) {
    ColumnInfo info = fb(k.alias, SqlType::Long, 4, 0, 0, false, k.relation);
    // fb() has set field to the alias, so the origin field is put in here to let the two differ.
    info.field = k.field;
    const Column c = ColumnFromFirebird(info, 0, "TBVENDEDORES", {"ID"}, nullptr);
    EXPECT_EQ((c.options & coInKey) != 0, k.key) << k.alias << " <- " << k.relation << "." << k.field;
  }
}

// Names are compared without regard to case, so "id" counts as a repeat of "ID" but keeps its own
// spelling in id_2. Only the name is changed; sourceName keeps the original so that the column can
// still be traced to its field.
TEST(FirebirdColumnsTest, RepeatedNamesAreNumbered) {
  const FirebirdImagePlan plan = PlanFirebirdImage(
      {fb("ID", SqlType::Long, 4), fb("ID", SqlType::Long, 4, 0, 0, true, "U"), fb("id", SqlType::Long, 4)},
      "SELECT T.ID, U.ID, T.ID AS \"id\" FROM T JOIN U ON 1=1", "fQRY_SQL", {});
  EXPECT_EQ(plan.columns[0].name, "ID");
  EXPECT_EQ(plan.columns[1].name, "ID_1");
  EXPECT_EQ(plan.columns[2].name, "id_2");
  EXPECT_EQ(plan.columns[1].sourceName, "ID");
}

// Goes the whole way from description to finished image and compares every byte with the fixture.
// The second row has a NULL name, so the marking of nulls is covered as well as the values.
TEST(FirebirdRowsTest, WorkedExampleFromADescriptionAndRowBuffers) {
  ColumnInfo id = fb("ID", SqlType::Long, 4, 0, 0, false, "CLIENTE");
  ColumnInfo nome = fb("NOME", SqlType::VarText, 10, 0, kWin1252, true, "CLIENTE");
  const FirebirdImagePlan plan = PlanFirebirdImage({id, nome}, "SELECT ID, NOME FROM CLIENTE", "fQRY_SQL", {"ID"});
  FakeRows rows{{{le<int32_t>(1), std::string("Ana")}, {le<int32_t>(2), std::nullopt}}};
  const std::string image = writeImage(plan, rows);
  EXPECT_EQ(image, fixtures::hexDump(fixtures::kWorkedExample));
}

// Rows whose blob columns give their blob id (raw) and their content (readBlob)
// apart, as the database does, counting the blob reads.
struct BlobRows {
  std::vector<std::vector<std::pair<std::string, std::string>>> rows;  // per column: id, content
  size_t at = 0;
  // Mutable because readBlob is const, as in FakeRows, yet has to count its calls.
  mutable int reads = 0;
  bool eof() const { return at >= rows.size(); }
  void next() { ++at; }
  // Hands out the blob id rather than the content, so the writer can tell from it that two columns
  // share a blob without reading either.
  RawField raw(int c) const {
    const std::string& id = rows[at][size_t(c)].first;
    return RawField{reinterpret_cast<const unsigned char*>(id.data()), static_cast<unsigned>(id.size()), false};
  }
  bool readBlob(int c, std::string& out) const {
    ++reads;
    out = rows[at][size_t(c)].second;
    return true;
  }
};

// A picture selected twice in a row (one blob id in two columns) is read once and
// written twice, byte for byte as when each column is read.
TEST(FirebirdRowsTest, OneBlobInTwoColumnsIsReadOnce) {
  const FirebirdImagePlan plan =
      PlanFirebirdImage({fb("A", SqlType::Blob), fb("B", SqlType::Blob)}, "SELECT A, B FROM T", "fQRY_SQL", {});
  BlobRows rows{{{{"id-1", "picture one"}, {"id-1", "picture one"}}, {{"id-2", "two"}, {"id-3", "three"}}}};
  MemoryImageSink sink;
  ImageWriter w(sink);
  w.begin(plan.manager, plan.table, plan.columns);
  // Written out here instead of through writeImage, which takes a FakeRows by value; the count has
  // to end up in this very object.
  WriteFirebirdRows(w, plan, rows);
  w.finish();
  // The first row has id-1 in both columns and costs one read, the second has id-2 and id-3 and
  // costs two, which makes three rather than four.
  EXPECT_EQ(rows.reads, 3);
  EXPECT_EQ(sink.image, writeImage(plan, FakeRows{{{std::string("picture one"), std::string("picture one")},
                                                   {std::string("two"), std::string("three")}}}));
}

TEST(FirebirdRowsTest, FetchedValuesBecomePayloads) {
  ColumnInfo memo = fb("MEMO", SqlType::Blob);
  memo.subType = 1;
  const std::vector<ColumnInfo> info = {
      fb("CH", SqlType::Text, 5, 0, kWin1252),          // 0
      fb("VC", SqlType::VarText, 5, 0, kWin1252),       // 1
      fb("DT", SqlType::Date, 4),                       // 2
      fb("TM", SqlType::Time, 4),                       // 3
      fb("TS", SqlType::Timestamp, 8),                  // 4
      fb("N152", SqlType::Int64, 8, -2),                // 5
      fb("N92", SqlType::Long, 4, -2),                  // 6
      fb("N41", SqlType::Short, 2, -1),                 // 7
      fb("U8", SqlType::VarText, 20, 0, kUtf8),         // 8
      fb("U8C", SqlType::Text, 12, 0, kUtf8),           // 9
      fb("B", SqlType::Boolean, 1),                     // 10
      memo,                                             // 11
      fb("NUL", SqlType::Long, 4),                      // 12
      fb("DBL", SqlType::Double, 8),                    // 13
      fb("FLT", SqlType::Float, 4),                     // 14
      fb("BIG", SqlType::Int64, 8),                     // 15
      fb("OCT", SqlType::Text, 4, 0, kOctets),          // 16
      fb("N186", SqlType::Int64, 8, -6),                // 17
  };
  const FirebirdImagePlan plan = PlanFirebirdImage(info, "SELECT * FROM T", "fQRY_SQL", {});
  // The subtraction moves the ordinal to Firebird's day count; 2024-03-15 becomes 60384.
  const int32_t date = DateOrdinal(2024, 3, 15) - 678576;  // Firebird counts from 1858-11-17
  // 13:45:30 is 49530 seconds, or 495300000 units, plus 2504. The last digit is finer than a
  // millisecond and is expected to be dropped, leaving .250.
  const uint32_t time = 495302504;                         // 13:45:30.2504 in 1/10000 s
  // One row, in the column order above. A timestamp is the date followed by the time, eight bytes.
  // Scaled numbers are given as raw integers: -5 at scale -2 is -0.05 and 1234567 at scale -6 is
  // 1.234567. U8C is padded to its full 12 bytes, though it holds three characters. The octets
  // need an explicit length because they contain zero bytes.
  FakeRows rows{{{
      std::string("ab   "), std::string("ab  "), le(date), le(time), le(date) + le(time), le<int64_t>(-5),
      le<int32_t>(1250), le<int16_t>(125), std::string("a\xC3\xA7\xC3\xA3o"), std::string("ab") + std::string(10, ' '),
      std::string("\x01"), std::string("linha 1\r\nlinha 2"), std::nullopt, le(150.5), le(1.5f),
      le<int64_t>(-9000000000), std::string("\0\x01\0\0", 4), le<int64_t>(1234567),
  }}};
  const std::string image = writeImage(plan, rows);
  // The same image is read twice: ReadImage gives the stored bytes for the checks at the end,
  // ReadMemTable the values as text.
  const Image img = ReadImage(image);
  const MemTable m = ReadMemTable(image);
  ASSERT_EQ(m.rows.size(), 1u);
  const auto& r = m.rows[0];
  // Column 12 is left out because it is NULL and has no text; it is checked on its own after the
  // loop.
  const std::vector<std::pair<int, std::string>> expected = {
      {0, "ab"},          // CHAR loses its trailing blanks
      {1, "ab  "},        // VARCHAR keeps them
      {2, "2024-03-15"},
      {3, "13:45:30.250"},
      {4, "2024-03-15 13:45:30.250"},
      {5, "-0.05"},
      {6, "12.5"},
      {7, "12.5"},
      {8, "a\xC3\xA7\xC3\xA3o"},
      {9, "ab"},
      {10, "True"},
      {11, "linha 1\r\nlinha 2"},
      {13, "150.5"},
      {14, "1.5"},
      {15, "-9000000000"},
      {16, std::string("\0\x01\0\0", 4)},
      {17, "1.234567"},
  };
  for (const auto& [col, text] : expected) {
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(r[size_t(col)].has_value()) << col;
    EXPECT_EQ(r[size_t(col)]->text, text) << "column " << m.columns[size_t(col)].name;
  }
  EXPECT_FALSE(r[12].has_value());

  // The stored forms: Windows-1252 bytes as they are, UTF-16 for UTF8 columns,
  // FF FF for true, normalised BCD, the date-time record in milliseconds.
  const auto& raw = *img.tables[0].rows[0].original();
  EXPECT_EQ(*raw[0], "ab");
  // Four characters at two bytes each, low byte first. The explicit length of 8 keeps the string
  // from ending at the first zero byte.
  EXPECT_EQ(*raw[8], std::string("a\0\xE7\0\xE3\0o\0", 8));
  EXPECT_EQ(*raw[10], "\xFF\xFF");
  EXPECT_EQ(*raw[5], "\x02\x82\x05");
  // Currency is stored as a 64-bit integer with four implied decimals, so the raw 125 at scale -1,
  // meaning 12.5, becomes 125000.
  EXPECT_EQ(*raw[7], le<int64_t>(125000));
  // Six 16-bit numbers, 2024, 3, 15, 13, 45 and 30, followed by 250 in the last four bytes.
  EXPECT_EQ(*raw[4], std::string("\xE8\x07\x03\x00\x0F\x00\x0D\x00\x2D\x00\x1E\x00\xFA\x00\x00\x00", 16));
  // The late columns (memo, octets) follow all the others.
  const size_t dbl = image.find(std::string("\x0D\x00", 2) + le(150.5));
  ASSERT_NE(dbl, std::string::npos);
  EXPECT_LT(dbl, image.find("linha 1"));
}
