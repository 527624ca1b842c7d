// The remote operations against the small demo database: downloads decoded with our
// own reader, uploads built as a mobile client builds them, and the database state after.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "data/SwitchFile.h"
#include "data/TDM.h"
#include "data/WriteDeadline.h"
#include "data/Transaction.h"
#include "service/wire/Base64.h"
#include "service/wire/DatasetImage.h"
#include "service/TServerMethods1.h"
#include "service/wire/Zlib.h"
#include "support/TestSupport.h"
#include "service/wire/UploadFixture.h"
#include "e2e/ReliabilitySupport.h"

using namespace vendas;
using fixtures::UploadColumn;
using fixtures::UploadRow;
using image::dtDouble;
using image::dtInt32;
using image::dtMemo;
using image::dtWideString;
using testsupport::TempDir;

namespace {

// Runs the remote operations against a demo database built afresh in a temporary directory for
// each test. A download is written to JSON, parsed back and compared as a table, so the wire
// format is exercised along with the query. An upload is built by the fixtures and handed to the
// server methods, and its effect is then read with separate SQL statements. The methods work
// through the data module, so the module is connected before the final instance is made.
class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::makeDemoRoot(dir.path());
    // The switch value outlives the file it was read from, so one left by an earlier test would
    // change which customers this test sees.
    switchfile::setCliVendedor("");
    dm = std::make_unique<TDM>(testsupport::settingsFor(dir.path(), 3));
    dm->rebuildParams("");
    dm->connect();
    // Replaces the placeholder made with a null module, now that a connected one exists.
    methods = std::make_unique<TServerMethods1>(dm.get());
  }

  // The first dataset of a list after a trip through its JSON form.
  static MemTable decoded(const std::unique_ptr<TFDJSONDataSets>& list) {
    std::string json;
    writeListNode(json, list.get());
    auto back = readListNode(nlohmann::json::parse(json));
    EXPECT_EQ(TFDJSONDataSetsReader::GetListCount(back.get()), 1);
    EXPECT_EQ(back->FDataSets[0].name, "fQRY_SQL");
    return TFDJSONDataSetsReader::GetListValue(back.get(), 0);
  }
  // The column data types of the list's image, by name.
  static std::map<std::string, image::DataType> types(const std::unique_ptr<TFDJSONDataSets>& list) {
    std::string compressed;
    // Undoes the wire layers in order: Base64 text, then zlib data, then the image. The inflate
    // call is given an upper bound on its output.
    GetBase64(EncodedText(list->FDataSets[0]), &compressed);
    image::Image img = image::ReadImage(ZlibInflate(compressed, kMaxInflatedImage));
    std::map<std::string, image::DataType> out;
    for (const auto& c : img.tables.at(0).columns) out[c.name] = c.dataType;
    return out;
  }
  static std::vector<std::string> names(const MemTable& t) {
    std::vector<std::string> out;
    for (const auto& c : t.columns) out.push_back(c.name);
    return out;
  }
  static std::vector<std::string> column(const MemTable& t, const std::string& name) {
    std::vector<std::string> out;
    int i = t.fieldIndex(name);
    EXPECT_GE(i, 0) << name;
    // A null cell becomes a marker text, so a test can tell it from an empty string.
    for (const auto& r : t.rows) out.push_back(r[size_t(i)] ? r[size_t(i)]->text : "<null>");
    return out;
  }
  // One value of the database, read through a fresh statement.
  std::string scalar(const std::string& sql) {
    Lease l = dm->lease();
    l->fQRY_SQL.setSql(sql);
    l->fQRY_SQL.open();
    // Only the first column of the first row is returned. The markers keep a missing row, a null
    // and an empty text apart in comparisons.
    if (l->fQRY_SQL.eof()) return "<no row>";
    return l->fQRY_SQL.raw(0).null ? "<null>" : l->fQRY_SQL.asString(0);
  }

  // Members are destroyed in reverse order: first the methods, then the module they point to, and
  // last the directory with the database. Reordering them would break that.
  TempDir dir;
  std::unique_ptr<TDM> dm;
  // The session's server-method instance, on the test's module (made with it).
  std::unique_ptr<TServerMethods1> methods = std::make_unique<TServerMethods1>(nullptr);
};

// Cells are matched to these columns by position, so header() must list its values in the same
// order.
const std::vector<fixtures::UploadColumn> kHeaderColumns = fixtures::orderHeaderColumns(image::dtMemo);

// Builds the eleven cells of one order header. Passing nullopt for the total or the note sends a
// null cell, and tests that edit a row rely on the positions, such as 3 for CLI_IDTRA and 7 for
// PRAZO.
UploadRow header(const std::string& id, const char* tabn, std::optional<std::string> total = "150.5",
                 std::optional<std::string> obs = "obs", std::string client = "1") {
  return {id, client, "1", "1", "2", std::string(tabn), "Ag", "30/60", total, obs, "3"};
}

using fixtures::kItemColumns;

// The parameters put quantity before price, but the cells hold price at index 1 and quantity at
// index 2. The promotion flag sits at index 4.
UploadRow item(const std::string& product, std::optional<std::string> qty, const char* promo = "N",
               std::optional<std::string> price = "2.5") {
  return {product, price, qty, "5", std::string(promo), "0.5", "TAB1", "2.75"};
}

}  // namespace

// ---------------------------------------------------------------------------
// Downloads

TEST_F(Operations, UsersAnswerTheirColumnsEvenWithoutRows) {
  MemTable ana = decoded(methods->GetUsuarios("1"));
  EXPECT_EQ(names(ana), (std::vector<std::string>{"VEN_ID", "VEN_APELIDO", "VEN_APP_CHAVE", "VEN_APP_BLOQ", "SENHA"}));
  EXPECT_EQ(column(ana, "VEN_APELIDO"), (std::vector<std::string>{"Ana Lúcia Ribeiro"}));
  // An unknown id still yields a table with its five columns and no rows, whereas an id that is
  // not a number raises an error.
  MemTable none = decoded(methods->GetUsuarios("99"));
  EXPECT_EQ(names(none).size(), 5u);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_THROW(methods->GetUsuarios("abc"), DbError);
}

TEST_F(Operations, CustomersFollowTheSwitchFile) {
  const std::string file = dir.file("CVENDEXT.INI");
  struct Case {
    const char* content;  // nullptr: no file
    size_t rows;
  };
  // The list shrinks from 7 rows to 3 only for an exact match: lower case, a trailing space or a
  // space before the key leaves it whole. With repeated lines the last one decides, so NAO then
  // SIM gives 3 and SIM then NAO gives 7.
  const Case cases[] = {{nullptr, 7},
                        {"CLIVENDEDOR=SIM\r\n", 3},
                        {"CLIVENDEDOR=sim\r\n", 7},
                        {"CLIVENDEDOR=SIM \r\n", 7},
                        {"CLIVENDEDOR=\r\n", 7},
                        {"CLIVENDEDOR=NAO\r\nCLIVENDEDOR=SIM\r\n", 3},
                        {"CLIVENDEDOR=SIM\r\nCLIVENDEDOR=NAO\r\n", 7},
                        {" CLIVENDEDOR=SIM\r\n", 7}};
  for (const auto& c : cases) {
    // Both the remembered value and the file are cleared, otherwise one case would decide the
    // next, the one without a file above all.
    switchfile::setCliVendedor("");
    std::filesystem::remove(file);
    if (c.content) testsupport::writeFile(file, c.content);
    MemTable t = decoded(methods->GetClientes("1", "x", DateTime{}));
    EXPECT_EQ(t.rows.size(), c.rows) << (c.content ? c.content : "no file");
  }
  // "SIM" stays in force after the file is gone; xTODOS and xLastUpdate change nothing.
  testsupport::writeFile(file, "CLIVENDEDOR=SIM");
  // The result is dropped on purpose: this call is what makes the server read SIM before the file
  // is removed.
  decoded(methods->GetClientes("2", "", DateTime{}));
  std::filesystem::remove(file);
  MemTable t = decoded(methods->GetClientes("2", "TODOS", DateTime{{2020, 1, 20}, 11, 44, 54}));
  EXPECT_EQ(column(t, "CLI_ID"), (std::vector<std::string>{"4", "5", "6"}));
  EXPECT_EQ(names(t).size(), 20u);
  EXPECT_EQ(names(t)[17], "CLI_CREDITO");
}

TEST_F(Operations, CustomerTextsAreCutAndConverted) {
  MemTable t = decoded(methods->GetClientes("1", "", DateTime{}));
  // The cut counts characters, not bytes: this name stops at 50 characters although its two
  // accented letters make it 52 bytes in UTF-8. The trade name below stops at 30, its trailing
  // space included.
  EXPECT_EQ(column(t, "CLI_RAZAO")[1], "Comercial de Alimentos e Distribuidora São João da");
  EXPECT_EQ(column(t, "CLI_FANTASIA")[1], "Distribuidora São João da Boa ");
  EXPECT_EQ(column(t, "CLI_CIDADE")[0], "São Paulo");
  EXPECT_EQ(column(t, "CLI_CVEND"), column(t, "CLI_CTRANSP"));
  EXPECT_EQ(column(t, "CLI_FANTASIA")[4], "<null>");
}

TEST_F(Operations, ProductsAreFilteredAndTyped) {
  auto list = methods->GetProdutos("", DateTime{});
  MemTable t = decoded(list);
  EXPECT_EQ(column(t, "PROD_ID"), (std::vector<std::string>{"1", "2", "3", "7", "8", "9", "10"}));
  EXPECT_EQ(names(t).size(), 31u);
  EXPECT_EQ(names(t)[24], "PRO_ALIQUOTA");
  EXPECT_EQ(column(t, "PROD_EMB"), std::vector<std::string>(7, "1"));
  // The decoded texts cannot show how a column was declared, so the types are read from the image
  // of the same list.
  auto ty = types(list);
  EXPECT_EQ(ty["PROD_ID"], image::dtInt32);
  EXPECT_EQ(ty["PROD_DESC"], image::dtAnsiString);
  EXPECT_EQ(ty["PROD_TAB1"], image::dtBCD);
  EXPECT_EQ(ty["PROD_ESTOQ"], image::dtDouble);
  EXPECT_EQ(ty["PROD_DETALHES"], image::dtMemo);
  EXPECT_EQ(ty["PROD_EMB"], image::dtInt32);
}

TEST_F(Operations, ImagesCarryTheSameBytesTwice) {
  auto list = methods->GetImagens("", DateTime{});
  MemTable t = decoded(list);
  EXPECT_EQ(column(t, "IMG_ID"), (std::vector<std::string>{"1", "2", "4", "7", "8"}));
  EXPECT_EQ(column(t, "IMG_BLOB_REF3"), column(t, "IMG_BLOB_REF1"));
  // Comparing with the source file shows that the picture passes through the database, the image
  // and the JSON form without a changed byte.
  EXPECT_EQ(column(t, "IMG_BLOB_REF3")[0], testsupport::readFile(std::string(VENDAS_SOURCE_DIR) + "/db/images/1.png"));
  EXPECT_EQ(column(t, "IMG_BLOB_REF3")[4], "");  // an empty image is still an image
  EXPECT_EQ(types(list)["IMG_BLOB_REF1"], image::dtBlob);
}

TEST_F(Operations, OrdersRepeatPerInvoiceAndControlsAndBanks) {
  MemTable orders = decoded(methods->GetPedidos("1"));
  // Order 1002 appears once for each of its invoices. Order 1001 has none and is still listed,
  // with nulls in the invoice columns.
  EXPECT_EQ(column(orders, "PED_NR"), (std::vector<std::string>{"1001", "1002", "1002"}));
  EXPECT_EQ(column(orders, "NF_PED_NNF")[0], "<null>");
  EXPECT_EQ(column(orders, "NF_PED_NRPED")[0], "<null>");
  MemTable controls = decoded(methods->GetControles());
  EXPECT_EQ(column(controls, "CTRL_SISTEMA"), std::vector<std::string>(6, "MOVIKA"));
  MemTable banks = decoded(methods->GetBancos());
  ASSERT_FALSE(banks.rows.empty());
  for (const char* name : {"BAN_VENDA", "BAN_COMISSAO", "BAN_GRUPO", "BAN_STATUS", "PARCELAS"}) {
    std::vector<std::string> values = column(banks, name);
    // Collapsing the values into a set checks that the column holds one constant over the whole
    // table; the value itself is pinned below for three of them.
    EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), 1u) << name;
  }
  EXPECT_EQ(column(banks, "BAN_GRUPO")[0], "GRUPO 2");
  EXPECT_EQ(column(banks, "BAN_VENDA")[0], "S");
  EXPECT_EQ(column(banks, "PARCELAS")[0], "1");
  // This operation answers a null pointer, not an empty list, so it cannot go through decoded().
  EXPECT_EQ(methods->GetParametros(), nullptr);
  EXPECT_EQ(decoded(methods->GetMVA()).columns.size(), 4u);
  EXPECT_EQ(decoded(methods->GetEmpresa()).rows.size(), 1u);
}

// ---------------------------------------------------------------------------
// Acknowledgements and device registration

TEST_F(Operations, AcknowledgementsAndDeviceRegistration) {
  // The acknowledgement is sent twice because repeating it must do no harm: the flag simply stays
  // at N.
  methods->PutClientes("1");
  methods->PutClientes("1");
  EXPECT_EQ(scalar("SELECT CLI_UPDATE FROM G_CLI WHERE CLI_ID = 1"), "N");
  // Acknowledging an id that matches no row is accepted silently.
  EXPECT_NO_THROW(methods->PutProdutos("424242"));
  EXPECT_NO_THROW(methods->PutImagem("424242"));
  methods->PutDeviceRep("2", "KEY/with/slash", "tok/2");
  EXPECT_EQ(column(decoded(methods->GetUsuarios("2")), "VEN_APP_CHAVE"), (std::vector<std::string>{"KEY/with/slash"}));
  EXPECT_EQ(scalar("SELECT VEN_APP_TOKEN FROM TBVENDEDORES WHERE ID = 2"), "tok/2");
  // A key of 101 characters is refused, and the next check shows that the key stored before
  // survives the failed update.
  EXPECT_THROW(methods->PutDeviceRep("2", std::string(101, 'k'), "t"), DbError);
  EXPECT_EQ(scalar("SELECT VEN_APP_CHAVE FROM TBVENDEDORES WHERE ID = 2"), "KEY/with/slash");
}

// ---------------------------------------------------------------------------
// Order headers

TEST_F(Operations, HeadersAreStoredInOrderWithTheServersValues) {
  auto list = fixtures::uploadList(kHeaderColumns, {header("M1", "TAB2"), header("M2", "tab2", std::nullopt, std::nullopt),
                                                    header("M3", "TAB3")});
  // The answer is the number of the last header stored: three rows after 1005 give 1008.
  int32_t number = methods->PutPedido(list.get());
  EXPECT_EQ(number, 1008);  // the generator stood at 1005
  // The table name is matched with its case: TAB2 is stored as 1 and TABELA2, while tab2 falls
  // back to 0 and TABELA1. The ordered subquery makes LIST join the rows by order number.
  EXPECT_EQ(scalar("SELECT LIST(PED_IDMOVEL || ':' || PED_TABELA || ':' || PED_TABELATXT, ',') FROM "
                   "(SELECT * FROM G_PED WHERE PED_NR > 1005 ORDER BY PED_NR)"),
            "M1:1:TABELA2,M2:0:TABELA1,M3:2:TABELA3");
  // These values come from the server, not the upload: the agent is stored as 0 although the row
  // carries the text Ag. The entry date is also kept as text, with day and month padded to two
  // digits.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM G_PED WHERE PED_NR > 1005 AND PED_AGENTE = 0 AND PED_MEDIAPZ = '0' AND "
                   "PED_STATUS = 'FINALIZADO' AND PED_DIGITADOR = 'MOVIKA' AND PED_ENTRADA = CURRENT_DATE AND "
                   "PED_DTENT = LPAD(EXTRACT(DAY FROM CURRENT_DATE), 2, '0') || '/' || LPAD(EXTRACT(MONTH FROM "
                   "CURRENT_DATE), 2, '0') || '/' || EXTRACT(YEAR FROM CURRENT_DATE)"),
            "3");
  EXPECT_EQ(scalar("SELECT PED_TOTAL FROM G_PED WHERE PED_IDMOVEL = 'M1'"), "150.5");
  // Nulls are not treated alike: a missing total stays null, but a missing note is stored as empty
  // text.
  EXPECT_EQ(scalar("SELECT PED_TOTAL FROM G_PED WHERE PED_IDMOVEL = 'M2'"), "<null>");
  EXPECT_EQ(scalar("SELECT PED_OBSI FROM G_PED WHERE PED_IDMOVEL = 'M2'"), "");
  EXPECT_EQ(scalar("SELECT PED_PRAZO FROM G_PED WHERE PED_IDMOVEL = 'M3'"), "30/60");
}

TEST_F(Operations, TheSessionKeepsNothingOfAnUploadAfterItsOperation) {
  auto headers = fixtures::uploadList(kHeaderColumns, {header("KEEP1", "TAB1")});
  methods->PutPedido(headers.get());
  // The instance lives on between operations, so its working table has to be emptied after a
  // success and, as checked below, after a throw too.
  EXPECT_TRUE(methods->memAuxiliar.rows.empty());
  EXPECT_TRUE(methods->memAuxiliar.columns.empty());
  const std::string img = fixtures::uploadImage(kItemColumns, {item("1", "1")});
  auto items = readListNode(fixtures::listNode({img, img}));  // fails: two datasets
  EXPECT_THROW(methods->PutItens(items.get(), "1"), std::exception);
  EXPECT_TRUE(methods->memAuxiliar.rows.empty());
  EXPECT_TRUE(methods->memAuxiliar.columns.empty());
}

// ANSI text from the client is stored with the bytes it was sent with, the five
// bytes Windows-1252 leaves undefined included.
TEST_F(Operations, HeaderTextsKeepEveryByte) {
  // The text holds the 256 byte values once each, with the zero byte last. A conversion or a cut
  // at a zero would show up in the comparison.
  std::string all;
  for (int b = 1; b < 256; ++b) all += char(b);
  all += '\0';
  std::string high;
  for (int b = 0x80; b < 0xA0; ++b) high += char(b);
  auto columns = kHeaderColumns;
  // Changed in a copy, so that the other tests keep the shared column list as it is.
  columns[7].type = image::dtAnsiString;  // PRAZO
  UploadRow row = header("B1", "TAB1", "1", all);
  row[7] = high;
  auto list = fixtures::uploadList(columns, {row});
  methods->PutPedido(list.get());
  // The cast to OCTETS makes the database return the stored bytes without converting them to the
  // connection's character set.
  EXPECT_EQ(scalar("SELECT CAST(PED_OBSI AS VARCHAR(300) CHARACTER SET OCTETS) FROM G_PED WHERE PED_IDMOVEL = 'B1'"), all);
  EXPECT_EQ(scalar("SELECT CAST(PED_PRAZO AS VARCHAR(60) CHARACTER SET OCTETS) FROM G_PED WHERE PED_IDMOVEL = 'B1'"), high);
}

TEST_F(Operations, HeaderUploadsThatFailStoreNothing) {
  const std::string before = scalar("SELECT COUNT(*) FROM G_PED");
  // The expected text includes a source line number, so moving that assertion in
  // TServerMethods1.cpp means updating it here and in the item test.
  const std::string assertion = "Assertion failure (src/service/TServerMethods1.cpp, line 231)";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TFDJSONDataSets>()> list;
    std::string message;  // "" when only the failure matters
  };
  auto missing = kHeaderColumns;
  missing.erase(missing.begin() + 3);  // CLI_IDTRA
  // The first removal shifts the later columns down by one, so index 5 now holds what was at index
  // 6. The row in the case below drops its cells with the same two steps to stay aligned.
  missing.erase(missing.begin() + 5);  // AGENTE (reported after CLI_IDTRA)
  const Case cases[] = {
      {"no list", [] { return std::unique_ptr<TFDJSONDataSets>(); }, "Cannot read. List is nil"},
      {"no dataset", [] { return readListNode(fixtures::listNode({})); }, assertion},
      {"two datasets",
       [] {
         std::string img = fixtures::uploadImage(kHeaderColumns, {header("X", "TAB1")});
         return readListNode(fixtures::listNode({img, img}));
       },
       assertion},
      {"missing fields",
       [&] {
         UploadRow r = header("X", "TAB1");
         r.erase(r.begin() + 3);
         r.erase(r.begin() + 5);
         return fixtures::uploadList(missing, {r});
       },
       "memAuxiliar: Field 'CLI_IDTRA' not found"},
      {"second row does not convert",
       [] { return fixtures::uploadList(kHeaderColumns, {header("X1", "TAB1"), header("X2", "TAB1", "1", "o", "abc")}); },
       ""},
  };
  for (const auto& c : cases) {
    auto list = c.list();
    try {
      methods->PutPedido(list.get());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::exception& e) {
      if (!c.message.empty()) EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    // The last case matters most here: its first row is valid, so an unchanged count shows that
    // the failure of the second row undid the first as well.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM G_PED"), before) << c.name;
  }
  // No rows: nothing stored, committed, the generator's current value answered (a
  // failed insert may have drawn numbers from it: generators are not transactional).
  auto empty = fixtures::uploadList(kHeaderColumns, {});
  // A step of 0 reads the generator without advancing it.
  EXPECT_EQ(std::to_string(methods->PutPedido(empty.get())), scalar("SELECT GEN_ID(GEN_G_PED_ID, 0) FROM RDB$DATABASE"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM G_PED"), before);
}

// ---------------------------------------------------------------------------
// Order items and stock reservation

TEST_F(Operations, ItemsAreStoredAndStockReserved) {
  auto list = fixtures::uploadList(kItemColumns, {item("1", "2", "S", "4.5"), item("2", "2", "s"), item("2", "3", ""),
                                                  item("9", "4"), item("10", "1"), item("3", std::nullopt, "S", std::nullopt)});
  // False is the answer of a successful upload; failures are reported by exceptions.
  EXPECT_FALSE(methods->PutItens(list.get(), "1006"));
  // Product 1: 10 on hand, 3 reserved -> 5 reserved, 5 available.
  EXPECT_EQ(scalar("SELECT PROD_SLC || '/' || PROD_DISP FROM G_PROD WHERE PROD_ID = 1"), "5.000000000000000/5.000000000000000");
  // Product 9: reserved was NULL -> 4.
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) || '/' || CAST(PROD_DISP AS INTEGER) FROM G_PROD WHERE PROD_ID = 9"),
            "4/16");
  // Product 10 does not exist, yet its item is stored below and no error is raised: the
  // reservation just finds no row to change.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM G_PROD WHERE PROD_ID = 10"), "0");
  // The price is copied to ITEM_PROM only for the exact flag S, so product 1 gets 4.50 while s and
  // an empty flag give 0. Product 3 has the flag but null price and quantity, which are stored as
  // 0.
  EXPECT_EQ(scalar("SELECT LIST(CODIGO || ':' || CAST(ITEM_PROM AS NUMERIC(9,2)) || ':' || CAST(QTDE AS NUMERIC(9,2)), ',') "
                   "FROM (SELECT * FROM TBPREVENDA WHERE NPREVENDA = 1006 ORDER BY ID)"),
            "1:4.50:2.00,2:0.00:2.00,2:0.00:3.00,9:0.00:4.00,10:0.00:1.00,3:0.00:0.00");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = 1006 AND ITEM_STATUS = 0 AND ITEM_CUSTO = 0 AND "
                   "ITEM_TABX = 'TAB1' AND CAST(ITEM_VTAB AS NUMERIC(9,2)) = 2.75"),
            "6");
  EXPECT_EQ(scalar("SELECT CAST(VALOR AS NUMERIC(9,2)) FROM TBPREVENDA WHERE NPREVENDA = 1006 AND CODIGO = 3"), "0");
}

TEST_F(Operations, ItemUploadsThatFailLeaveStockAndItemsAlone) {
  // COALESCE is needed because joining a null makes the whole entry null, and LIST skips nulls.
  // Using -1 also keeps a null apart from a real 0.
  const std::string stock = scalar("SELECT LIST(PROD_ID || '=' || COALESCE(PROD_SLC, -1) || '/' || COALESCE(PROD_DISP, -1)) FROM G_PROD");
  const std::string items = scalar("SELECT COUNT(*) FROM TBPREVENDA");
  auto noQty = kItemColumns;
  noQty.erase(noQty.begin() + 2);
  UploadRow r = item("1", "2");
  r.erase(r.begin() + 2);
  std::vector<std::unique_ptr<TFDJSONDataSets>> lists;
  lists.push_back(fixtures::uploadList(noQty, {r}));
  // Two good items precede the bad product id, so the stock they reserved must be given back when
  // the third fails.
  lists.push_back(fixtures::uploadList(kItemColumns, {item("1", "2"), item("2", "1"), item("abc", "1")}));
  auto badNumber = kItemColumns;
  // The quantity column is declared as text here so that it can carry the value x.
  badNumber[2].type = dtWideString;
  lists.push_back(fixtures::uploadList(badNumber, {item("1", "2"), item("2", "x")}));
  lists.push_back(readListNode(fixtures::listNode({})));
  for (auto& list : lists) {
    EXPECT_THROW(methods->PutItens(list.get(), "1006"), std::exception);
    EXPECT_EQ(scalar("SELECT LIST(PROD_ID || '=' || COALESCE(PROD_SLC, -1) || '/' || COALESCE(PROD_DISP, -1)) FROM G_PROD"), stock);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM TBPREVENDA"), items);
  }
  // The loop above already requires the exception, so this second call is made for its message.
  try {
    methods->PutItens(lists[0].get(), "1");
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "memAuxiliar: Field 'ITE_QTD' not found");
  }
  try {
    methods->PutItens(lists[3].get(), "1");
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Assertion failure (src/service/TServerMethods1.cpp, line 373)");
  }
}

TEST_F(Operations, ConcurrentUploadsNeverLoseAReservation) {
  // The numbers are spread over 6 threads with 5 uploads each, 30 orders in all.
  const int threads = 6, uploads = 5;
  std::atomic<int> failures{0};
  // Sized in advance so that each upload writes a slot of its own and no lock is needed: thread 2,
  // upload 3 uses slot 13.
  std::vector<int32_t> numbers(threads * uploads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Each thread needs its own instance because memAuxiliar is working state of the instance.
      // Only the data module is shared.
      TServerMethods1 session(dm.get());
      for (int u = 0; u < uploads; ++u) {
        // Exceptions are caught inside the thread, since one that escaped it would end the whole
        // test program.
        try {
          auto head = fixtures::uploadList(kHeaderColumns, {header("C" + std::to_string(t) + "_" + std::to_string(u), "TAB1")});
          int32_t n = session.PutPedido(head.get());
          numbers[size_t(t * uploads + u)] = n;
          // Product 1 is listed twice, so each upload must add 2 to its reservation and store
          // three item rows.
          auto items = fixtures::uploadList(kItemColumns, {item("1", "1"), item("2", "2"), item("1", "1")});
          session.PutItens(items.get(), std::to_string(n));
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  ASSERT_EQ(failures.load(), 0);
  std::sort(numbers.begin(), numbers.end());
  // std::unique finds only neighbouring duplicates, hence the sort before it. With 30 distinct
  // numbers, a lowest of 1006 and a highest of 1035 also prove that none was skipped.
  EXPECT_EQ(std::unique(numbers.begin(), numbers.end()), numbers.end()) << "every upload got its own number";
  EXPECT_EQ(numbers.front(), 1006);
  EXPECT_EQ(numbers.back(), 1005 + threads * uploads);
  // Each answered number is the number of the row that upload stored.
  for (int32_t n : numbers)
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = " + std::to_string(n)), "3");
  const int total = threads * uploads;
  // Starting from 3 reserved, 30 uploads of 2 units give 63; a lost update would leave less. That
  // exceeds the 10 on hand, so the next check expects the available figure to follow below zero.
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 1"), std::to_string(3 + 2 * total));
  EXPECT_EQ(scalar("SELECT CAST(PROD_ESTOQ - PROD_SLC - PROD_DISP AS INTEGER) FROM G_PROD WHERE PROD_ID = 1"), "0");
}

// Another program (the ERP) changes a product while an upload reserves it: the
// upload waits for the row and reserves on top of what the ERP committed, so
// neither change is lost.
TEST_F(Operations, ItemUploadsWaitForAnotherWriterAndBuildOnItsChange) {
  const int slc2 = std::stoi(scalar("SELECT CAST(COALESCE(PROD_SLC, 0) AS INTEGER) FROM G_PROD WHERE PROD_ID = 2"));
  Lease erp = dm->lease();
  // The transaction stays open after the update, which keeps product 1's row locked until the
  // commit below.
  Transaction tx(*erp);
  erp->fQRY_SQL.setSql("UPDATE G_PROD SET PROD_SLC = 4 WHERE PROD_ID = 1");
  erp->fQRY_SQL.execute();

  std::string error;
  // Starts as true so that the false expected later can only come from a call that returned.
  bool answered = true;
  std::thread upload([&] {
    try {
      // Product 2 comes first, so its stock is handled before the upload meets the locked row.
      // Trying again must not count it twice, which the final checks confirm with an increase of
      // exactly 1.
      auto list = fixtures::uploadList(kItemColumns, {item("2", "1"), item("1", "2")});
      answered = methods->PutItens(list.get(), "1006");
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  // The upload has met product 1's held row (it tries again until the row is free).
  EXPECT_TRUE(reliability::waitForStatements(*dm, "UPDATE G_PROD", 1));
  // The commit has to come before the join: the upload is waiting for this row, so joining first
  // would wait on a thread that cannot go on.
  tx.commit();
  upload.join();

  EXPECT_EQ(error, "");
  EXPECT_FALSE(answered);
  // The upload's 2 units are added to the committed 4, giving 6 reserved and 4 of 10 available.
  // Building on the original 3 would have given 5.
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) || '/' || CAST(PROD_DISP AS INTEGER) FROM G_PROD WHERE PROD_ID = 1"),
            "6/4");
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 2"), std::to_string(slc2 + 1));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = 1006"), "2");
}
