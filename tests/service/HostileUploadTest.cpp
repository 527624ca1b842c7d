// Uploads crafted to crash the readers or to make them take memory out of
// proportion to what was sent: each is refused with the dataset error, or read
// within its bound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/DSContract.h"
#include "service/DSSessions.h"
#include "service/wire/DatasetImage.h"
#include "service/ImageFixtures.h"
#include "service/wire/TFDJSONDataSets.h"
#include "service/UploadFixture.h"
#include "service/wire/Zlib.h"

namespace vendas {
namespace {

using fixtures::Assembler;
using image::ReadImage;
using image::ReadMemTable;

constexpr const char* kPutPedido = "/datasnap/rest/TServerMethods1/%22PutPedido%22";

// Answers one request as the contract layer does, without a database module.
HttpResponse post(const std::string& target, std::string body) {
  DSSessionManager sessions(DSSessionManager::Options{});
  DSRestServer server(sessions);
  HttpRequest request;
  request.method = "POST";
  request.target = target;
  request.body = std::move(body);
  request.remoteAddress = "127.0.0.1";
  return server.handle(request);
}

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// A column list with one dtInt32 column named `name`.
Assembler& columnList(Assembler& a, const std::string& name) {
  return a.obj("ColumnList").obj("Column").name("Name").str(name).enumProp("DataType", "dtInt32").end(2);
}
// A row list with one row whose original value of column 0 is `v`.
Assembler& rowList(Assembler& a, uint32_t v) { return a.obj("RowList").obj("Row").obj("Original").u16(0).u32(v).end(3); }

TEST(HostileUpload, RowsAreReadAgainstOneColumnListThatComesFirst) {
  struct Case {
    const char* label;
    std::function<void(Assembler&)> table;  // the content of the one table
    const char* message;
  };
  const Case cases[] = {
      {"rows before the columns (the rows would have no values for the columns that follow)",
       [](Assembler& a) { columnList(a.obj("RowList").obj("Row").obj("Original").end(3), "X"); },
       "rows before the 'ColumnList'"},
      {"rows and no columns at all", [](Assembler& a) { rowList(a, 1); }, "rows before the 'ColumnList'"},
      {"a second column list after the rows (more columns than the rows were read with)",
       [](Assembler& a) { columnList(rowList(columnList(a, "X"), 7), "Y"); }, "'ColumnList' after the rows"},
      {"two column lists", [](Assembler& a) { rowList(columnList(columnList(a, "X"), "Y"), 7); },
       "a second 'ColumnList'"},
      {"two row lists", [](Assembler& a) { rowList(rowList(columnList(a, "X"), 7), 8); }, "a second row list"},
  };
  for (const Case& c : cases) {
    Assembler a;
    a.obj("Manager").obj("TableList").obj("Table");
    c.table(a);
    a.end(3);
    const std::string img = a.image();
    const std::string encoded = EncodeDataset(img);
    for (const std::string& error : {errorOf([&] { ReadImage(img); }), errorOf([&] { ReadMemTable(img); }),
                                     errorOf([&] { DecodeDataset(encoded); })}) {
      EXPECT_NE(error.find("Invalid dataset image: "), std::string::npos) << c.label << ": " << error;
      EXPECT_NE(error.find(c.message), std::string::npos) << c.label << ": " << error;
    }
    // Posted as an order upload: the dataset error, as a failed call.
    const HttpResponse r = post(kPutPedido, fixtures::listNode({img}).dump());
    EXPECT_EQ(r.status, 500) << c.label;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.label << ": " << r.body;
  }

  // The same table in the right order reads, its value in its column.
  Assembler a;
  a.obj("Manager").obj("TableList").obj("Table");
  rowList(columnList(a, "X"), 7).end(3);
  const MemTable m = ReadMemTable(a.image());
  ASSERT_EQ(m.rows.size(), 1u);
  EXPECT_EQ(m.rows[0][0]->text, "7");
  EXPECT_THROW(m.rows[0][1], std::out_of_range);
}

// An image of `columns` dtInt32 columns and `rows` rows; row r holds the value r
// in column r % columns when `oneValue`, else nothing (all NULL).
std::string wideImage(int columns, int rows, bool oneValue) {
  using namespace image;
  MemoryImageSink sink;
  ImageWriter w(sink);
  std::vector<Column> cols(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    cols[size_t(i)].name = "C" + std::to_string(i);
    cols[size_t(i)].dataType = dtInt32;
    cols[size_t(i)].attrs = caAllowNull;
  }
  w.begin(ManagerProps{}, TableProps{}, cols);
  for (int r = 0; r < rows; ++r) {
    w.beginRow(uint32_t(r));
    w.beginValues(ValueSet::Original);
    if (oneValue) w.putInt32(r % columns, r);
    w.endValues();
    w.endRow();
  }
  w.finish();
  return sink.image;
}

TEST(HostileUpload, NullCellsCostNothingAndATableStaysWithinThreeTimesItsImage) {
  // 200 columns x 20,000 rows: 4,000,000 cells, all NULL or one value a row.
  for (const bool oneValue : {false, true}) {
    const std::string img = wideImage(200, 20000, oneValue);
    const MemTable m = ReadMemTable(img);
    ASSERT_EQ(m.rows.size(), 20000u);
    EXPECT_LE(m.rows.heldBytes(), 3 * img.size()) << "image of " << img.size() << " bytes, one value a row: " << oneValue;
    EXPECT_EQ(m.rows[123][123 % 200].has_value(), oneValue);
    EXPECT_FALSE(m.rows[123][124].has_value());
    if (oneValue) EXPECT_EQ(m.rows[19999][19999 % 200]->text, "19999");
  }
}

TEST(HostileUpload, EntriesBeyondTheOneTakenAreCountedNotDecoded) {
  // One image and nine references to it: ten entries, one decoded.
  const std::string img = fixtures::uploadImage({{"A", image::dtInt32}}, {{"1"}, {"2"}});
  nlohmann::json node = fixtures::listNode({img});
  nlohmann::json& members = node["fields"]["FDataSets"]["fields"]["FMembers"];
  for (int k = 0; k < 9; ++k) members.push_back({{"type", "System.JSON.TJSONPair"}, {"ref", 3}});

  InflateBudget budget;
  const auto list = readListNode(node, budget, 1);
  ASSERT_EQ(TFDJSONDataSetsReader::GetListCount(list.get()), 10);
  EXPECT_EQ(TFDJSONDataSetsReader::GetListValue(list.get(), 0).rows.size(), 2u);
  EXPECT_EQ(budget.remaining, kMaxInflatedImage - img.size()) << "only the first entry was inflated";
  EXPECT_THROW(TFDJSONDataSetsReader::GetListValue(list.get(), 1), std::runtime_error);

  // Decoding them all inflates the same image ten times from one budget.
  InflateBudget all;
  EXPECT_EQ(TFDJSONDataSetsReader::GetListCount(readListNode(node, all, SIZE_MAX).get()), 10);
  EXPECT_EQ(all.remaining, kMaxInflatedImage - 10 * img.size());
}

TEST(HostileUpload, TheInflateCapCountsForTheWholeRequest) {
  // Three datasets of a little over a third of the budget each: the third fails.
  const std::string img = wideImage(4, 3000, true);
  InflateBudget budget{img.size() * 3 - 1};
  const nlohmann::json node = fixtures::listNode({img, img, img});
  EXPECT_EQ(errorOf([&] { readListNode(node, budget, SIZE_MAX); }), "zlib: decompressed data exceeds the size limit");
  InflateBudget enough{img.size() * 3};
  EXPECT_EQ(TFDJSONDataSetsReader::GetListCount(readListNode(node, enough, SIZE_MAX).get()), 3);
}

TEST(HostileUpload, ABodyOfManySmallValuesIsRefusedUnparsed) {
  auto many = [](int n) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) body += i ? ",{}" : "{}";
    return body + "]";
  };
  HttpResponse r = post(kPutPedido, many(20000));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"The request body holds more than 10000 JSON values"})");
  // Below the limit the body is parsed and read as the list it is not.
  r = post(kPutPedido, many(4000));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("more than 10000"), std::string::npos) << r.body;
  // Texts are counted by their number, not their length.
  r = post("/datasnap/rest/TServerMethods1/%22EchoString%22", "\"" + std::string(1 << 20, 'a') + "\"");
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace vendas
