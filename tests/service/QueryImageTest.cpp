// Dataset images written from real Firebird results (embedded engine, a private
// copy of the demo database): the reference image from a real query, every
// Firebird type's trip through the fetched row buffers, and the catalogue's
// constant columns.
#include <gtest/gtest.h>

#include "data/TDM.h"
#include "service/CatalogueQueries.h"
#include "service/FirebirdImage.h"
#include "service/QueryDatasets.h"
#include "service/wire/Base64.h"
#include "service/wire/DatasetImage.h"
#include "service/wire/ImageFixtures.h"
#include "service/wire/TFDJSONDataSets.h"
#include "service/wire/Zlib.h"
#include "support/TestSupport.h"

using namespace vendas;
using namespace vendas::image;
using testsupport::TempDir;

namespace {

class QueryImage : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testsupport::makeDemoRoot(dir.path());
    testsupport::isql(db, R"(
      CREATE TABLE CLIENTE (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(10) CHARACTER SET WIN1252);
      CREATE TABLE PAR (A INTEGER NOT NULL, B INTEGER NOT NULL, C INTEGER, PRIMARY KEY (A, B));
      CREATE TABLE TIPOS (
        ID INTEGER NOT NULL PRIMARY KEY, S SMALLINT, B BIGINT, N42 NUMERIC(4,2), N92 NUMERIC(9,2),
        N152 NUMERIC(15,2), N186 NUMERIC(18,6), F FLOAT, D DOUBLE PRECISION,
        C CHAR(5) CHARACTER SET WIN1252, V VARCHAR(5) CHARACTER SET WIN1252, U VARCHAR(5) CHARACTER SET UTF8,
        DT DATE, TM TIME, TS TIMESTAMP, BO BOOLEAN,
        MEMO BLOB SUB_TYPE TEXT CHARACTER SET WIN1252, BIN BLOB SUB_TYPE BINARY);
      COMMIT;
      INSERT INTO CLIENTE VALUES (1, 'Ana');
      INSERT INTO CLIENTE VALUES (2, NULL);
      INSERT INTO TIPOS VALUES (1, -2, -9000000000, 12.5, -0.05, 1234567.89, -1.000001, 1.5, 150.5,
        'ab', 'ab  ', 'ação', '2024-03-15', '13:45:30.2504', '2024-03-15 13:45:30.2504', TRUE,
        'João', x'89504E47');
      INSERT INTO TIPOS (ID) VALUES (2);
      COMMIT;
    )");
    dm = std::make_unique<TDM>(testsupport::settingsFor(dir.path(), 1));
    dm->rebuildParams("");
    dm->connect();
  }

  // The image of a query's result, as ListAdd encodes it; every parameter is bound to 1.
  std::string imageOf(const std::string& sql) {
    Lease lease = dm->lease();
    Query& q = lease->fQRY_SQL;
    q.setSql(sql);
    for (int i = 0; i < q.paramCount(); ++i) q.bindAt(i, Value::integer(1));
    TFDJSONDataSets list;
    TFDJSONDataSetsWriter::ListAdd(list, q);  // opens the statement itself
    EXPECT_FALSE(list.FOwnsDataSets);
    EXPECT_EQ(list.FDataSets.at(0).name, "fQRY_SQL");
    std::string compressed;
    GetBase64(EncodedText(list.FDataSets.at(0)), &compressed);
    return ZlibInflate(compressed, 1 << 24);
  }

  TempDir dir;
  std::string db;
  std::unique_ptr<TDM> dm;
};

}  // namespace

TEST_F(QueryImage, ReferenceImageFromARealQuery) {
  EXPECT_EQ(imageOf("SELECT ID, NOME FROM CLIENTE"), fixtures::hexDump(fixtures::kWorkedExample));
  // Without rows the structure still travels.
  const Image empty = ReadImage(imageOf("SELECT ID, NOME FROM CLIENTE WHERE ID < 0"));
  EXPECT_EQ(empty.tables.at(0).columns.size(), 2u);
  EXPECT_TRUE(empty.tables[0].rows.empty());
}

TEST_F(QueryImage, EveryFirebirdTypeThroughTheRowBuffers) {
  const std::string bytes = imageOf("SELECT * FROM TIPOS ORDER BY ID");
  const Image img = ReadImage(bytes);
  const Table& t = img.tables.at(0);
  EXPECT_EQ(t.props.sourceName, "TIPOS");
  const std::vector<DataType> types = {dtInt32,  dtInt16,  dtInt64,      dtCurrency,   dtCurrency,   dtBCD,
                                       dtFmtBCD, dtSingle, dtDouble,     dtAnsiString, dtAnsiString, dtWideString,
                                       dtDate,   dtTime,   dtDateTimeStamp, dtBoolean, dtMemo,       dtBlob};
  ASSERT_EQ(t.columns.size(), types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(std::string(DataTypeName(t.columns[i].dataType)), DataTypeName(types[i])) << t.columns[i].name;
  }
  EXPECT_EQ(t.columns[0].options & coInKey, coInKey);
  EXPECT_EQ(t.columns[11].size, 5);  // UTF8 described as 20 bytes: 5 characters

  const MemTable m = ReadMemTable(bytes);
  ASSERT_EQ(m.rows.size(), 2u);
  const std::vector<std::string> expected = {
      "1", "-2", "-9000000000", "12.5", "-0.05", "1234567.89", "-1.000001", "1.5", "150.5", "ab", "ab  ",
      "a\xC3\xA7\xC3\xA3o", "2024-03-15", "13:45:30.250", "2024-03-15 13:45:30.250", "True", "Jo\xC3\xA3o",
      "\x89PNG"};
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(m.rows[0][i].has_value()) << m.columns[i].name;
    EXPECT_EQ(m.rows[0][i]->text, expected[i]) << m.columns[i].name;
    if (i > 0) EXPECT_FALSE(m.rows[1][i].has_value()) << m.columns[i].name;
  }
  // Text columns carry the stored Windows-1252 bytes.
  EXPECT_EQ(*t.rows[0].original()->at(16), "Jo\xE3o");
}

TEST_F(QueryImage, CatalogueConstantsAndExpressions) {
  const std::string bytes = imageOf(
      "SELECT ID AS BAN_ID,substring(DESCRICAO FROM 1 FOR 30) AS BAN_CARTEIRA,'S' AS BAN_VENDA,0 AS BAN_COMISSAO,"
      "'GRUPO 2' AS BAN_GRUPO,'A' AS BAN_STATUS,1 AS PARCELAS from TBFORMAPGTO");
  const Image img = ReadImage(bytes);
  const Table& t = img.tables.at(0);
  EXPECT_EQ(t.props.sourceName, "TBFORMAPGTO");
  ASSERT_EQ(t.columns.size(), 7u);
  // The key column keeps its key flag behind its alias.
  EXPECT_EQ(t.columns[0].attrs & caBase, caBase);
  EXPECT_EQ(t.columns[0].options & coInKey, coInKey);
  EXPECT_EQ(t.columns[0].originColName, "ID");
  const Column& venda = t.columns[2];
  EXPECT_EQ(venda.dataType, dtAnsiString);
  EXPECT_EQ(venda.attrs & (caFixedLen | caReadOnly | caExpr), caFixedLen | caReadOnly | caExpr);
  EXPECT_EQ(venda.originColName, "BAN_VENDA");
  EXPECT_EQ(t.columns[3].dataType, dtInt32);

  const MemTable m = ReadMemTable(bytes);
  ASSERT_FALSE(m.rows.empty());
  for (const auto& row : m.rows) {
    EXPECT_EQ(row[2]->text, "S");
    EXPECT_EQ(row[3]->text, "0");
    EXPECT_EQ(row[4]->text, "GRUPO 2");
    EXPECT_EQ(row[5]->text, "A");
    EXPECT_EQ(row[6]->text, "1");
  }
}

// Key columns keep the key flag when they travel under an alias, in every catalogue
// query, and a column sent under a key column's name does not take it.
TEST_F(QueryImage, KeyFlagFollowsTheOriginColumn) {
  auto keyColumns = [&](const std::string& sql) {
    std::vector<std::string> names;
    const Image img = ReadImage(imageOf(sql));
    for (const Column& c : img.tables.at(0).columns) {
      if (c.options & coInKey) names.push_back(c.name);
    }
    return names;
  };
  using Names = std::vector<std::string>;
  const std::pair<const char*, Names> cases[] = {
      {catalogue::kUsuarios, {"VEN_ID"}},
      {catalogue::kEmpresa, {}},
      {catalogue::kClientesTodos, {"CLI_ID"}},
      {catalogue::kClientesVendedor, {"CLI_ID"}},
      {catalogue::kProdutos, {"PROD_ID"}},
      {catalogue::kImagens, {"IMG_ID"}},
      {catalogue::kMVA, {"ID"}},
      {catalogue::kBancos, {"BAN_ID"}},
      {catalogue::kControles, {"CTRL_CODIGO"}},
      {catalogue::kPedidos, {"PED_NR"}},  // the joined table's key is not the dataset's key
      {"SELECT B AS SEGUNDA, C AS A, A AS PRIMEIRA FROM PAR", {"SEGUNDA", "PRIMEIRA"}},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(keyColumns(sql), expected) << sql;
}

// A result of many pieces, written by ListAdd, against the image written whole.
TEST(StreamingEncode, ListAddTextHoldsTheQuerysImage) {
  testsupport::TempDir dir;
  testsupport::makeDemoRoot(dir.path());
  TDM dm(testsupport::settingsFor(dir.path(), 1));
  dm.rebuildParams("");
  dm.connect();
  Lease lease = dm.lease();
  Query& q = lease->fQRY_SQL;
  const std::string sql =
      "SELECT A.RDB$TYPE, A.RDB$TYPE_NAME, B.RDB$FIELD_NAME, A.RDB$TYPE * B.RDB$TYPE AS P FROM RDB$TYPES A, "
      "RDB$TYPES B ROWS 30000";
  q.setSql(sql);
  image::MemoryImageSink whole;
  WriteQueryImage(q, whole);
  ASSERT_GT(whole.image.size(), size_t(200000));

  // Compressed whole (when the build has the fast compressor), while written, and
  // handed from one to the other part way.
  for (size_t limit : {size_t(64) << 20, size_t(0), size_t(100000)}) {
    TFDJSONDataSetsWriter::SetWholeImageLimit(limit);
    q.setSql(sql);
    TFDJSONDataSets list;
    TFDJSONDataSetsWriter::ListAdd(list, q);
    const std::string text = EncodedText(list.FDataSets.at(0));
    std::string compressed;
    GetBase64(text, &compressed);
    EXPECT_EQ(compressed.substr(0, 2), "\x78\x9C") << limit;
    EXPECT_EQ(ZlibInflate(compressed, kMaxInflatedImage), whole.image) << limit;
    // Its lines: 76 characters and CR LF, as PutBase64 writes the stream.
    std::string again;
    PutBase64(&again, compressed);
    EXPECT_EQ(text, again) << limit;
  }
  TFDJSONDataSetsWriter::SetWholeImageLimit(size_t(64) << 20);
}
