// The real program over HTTP, as a mobile client uses it: device registration,
// order upload and item upload, and the answers' forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/wire/DatasetImage.h"
#include "service/wire/TFDJSONDataSets.h"
#include "service/wire/UploadFixture.h"
#include "support/TestSupport.h"

using namespace vendas;
using image::dtDouble;
using image::dtInt32;
using image::dtWideString;
using testsupport::http;

namespace {

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::makeDemoRoot(root.path());
    server = std::make_unique<testsupport::ServerProcess>(root.path());
  }
  std::string call(const std::string& path) { return "/datasnap/rest/TServerMethods1/" + path; }
  // The first dataset of a reply's list.
  static MemTable table(const std::string& body) {
    auto list = readListNode(nlohmann::json::parse(body).at("result").at(0));
    return TFDJSONDataSetsReader::GetListValue(list.get(), 0);
  }
  testsupport::TempDir root;
  std::unique_ptr<testsupport::ServerProcess> server;
};

}  // namespace

TEST_F(Protocol, DeviceKeyWithASlashTravelsEncodedAndComesBack) {
  auto put = http(server->port(), "GET", call("PutDeviceRep/2/KEY%2F2026%2Fa/tok%2Fx"));
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "{\"result\":[]}");
  auto users = http(server->port(), "GET", call("GetUsuarios/2"));
  ASSERT_EQ(users.status, 200) << users.body;
  MemTable t = table(users.body);
  int key = t.fieldIndex("VEN_APP_CHAVE");
  ASSERT_GE(key, 0);
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][size_t(key)]->text, "KEY/2026/a");
  // A key longer than the column: the database's error, as an error reply.
  auto tooLong = http(server->port(), "GET", call("PutDeviceRep/2/" + std::string(101, 'k') + "/t"));
  EXPECT_EQ(tooLong.status, 500);
  EXPECT_NE(tooLong.body.find("{\"error\":\""), std::string::npos) << tooLong.body;
}

TEST_F(Protocol, OrderAndItemsUploadAnswerTheNumberAndFalse) {
  const std::vector<fixtures::UploadColumn> headerColumns = fixtures::orderHeaderColumns();
  const std::string headerImage =
      fixtures::uploadImage(headerColumns, {{"M1", "1", "1", "1", "2", "TAB2", "Ag", "30", "99.9", "obs", "1"}});
  const std::string list = fixtures::listNode({headerImage}).dump();

  // POST answers 200, PUT 201; the whole-body form and the "_parameters" form.
  auto post = http(server->port(), "POST", call("%22PutPedido%22"), list);
  EXPECT_EQ(post.status, 200) << post.body;
  EXPECT_EQ(post.body, "{\"result\":[1006]}");
  EXPECT_NE(post.header("Pragma").find("dssession="), std::string::npos);
  // (another order: the same header again would be a re-send, answered 1006)
  const std::string second = fixtures::listNode({fixtures::uploadImage(
                                                     headerColumns, {{"M2", "1", "1", "1", "2", "TAB2", "Ag", "30", "99.9",
                                                                      "obs", "1"}})})
                                 .dump();
  auto put = http(server->port(), "PUT", call("%22PutPedido%22"), "{\"_parameters\":[" + second + "]}");
  EXPECT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(put.body, "{\"result\":[1007]}");

  const std::vector<fixtures::UploadColumn>& itemColumns = fixtures::kItemColumns;
  const std::string items =
      fixtures::listNode({fixtures::uploadImage(itemColumns, {{"1", "2.5", "2", "5", "S", "0", "TAB1", "2.5"}})}).dump();
  auto itemsReply = http(server->port(), "POST", call("%22PutItens%22"), "{\"_parameters\":[" + items + ",\"1006\"]}");
  EXPECT_EQ(itemsReply.status, 200) << itemsReply.body;
  EXPECT_EQ(itemsReply.body, "{\"result\":[false]}");

  // The wrong shapes: a null list, an upload without the quoted method segment.
  auto nullList = http(server->port(), "POST", call("%22PutItens%22"), "{\"_parameters\":[null,\"1006\"]}");
  EXPECT_EQ(nullList.status, 500);
  EXPECT_EQ(nullList.body, "{\"error\":\"Cannot read. List is nil\"}");
  auto unquoted = http(server->port(), "POST", call("PutPedido"), list);
  EXPECT_EQ(unquoted.status, 500);
  EXPECT_NE(unquoted.body.find("method not found in the server method list"), std::string::npos) << unquoted.body;
  auto notJson = http(server->port(), "POST", call("%22PutPedido%22"), "{not json");
  EXPECT_EQ(notJson.body, "{\"error\":\"Message content is not a valid JSON value.\"}");

  // After the server stops, the database holds exactly what was answered.
  EXPECT_EQ(server->stop(), 0);
  std::string counts = testsupport::isql(
      root.path() + "/DADOS/VENTORAX.FDB",
      "SELECT 'R=' || (SELECT COUNT(*) FROM G_PED WHERE PED_NR IN (1006, 1007)) || ',' || (SELECT COUNT(*) FROM "
      "TBPREVENDA WHERE NPREVENDA = 1006) || ',' || (SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 1) "
      "FROM RDB$DATABASE;");
  EXPECT_NE(counts.find("R=2,1,5"), std::string::npos) << counts;
}
