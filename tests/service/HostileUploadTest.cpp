// Uploads crafted to crash the readers, posted through the contract layer: each is
// refused with the dataset error (the readers' memory bounds: HostileImageTest).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/DSContract.h"
#include "service/DSSessions.h"
#include "service/wire/DatasetImage.h"
#include "service/wire/ImageFixtures.h"
#include "service/wire/TFDJSONDataSets.h"
#include "service/wire/UploadFixture.h"
#include "service/wire/Zlib.h"
#include "support/ErrorOf.h"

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

using testsupport::errorOf;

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
