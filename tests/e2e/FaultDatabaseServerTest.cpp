// The Firebird server (TCP) dies under the running program: in the middle of an
// upload, and while nothing happens. The client gets an error reply, nothing of the
// upload is stored, and once the server is back the program serves again without
// being restarted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "ReliabilitySupport.h"
#include "support/TestSupport.h"

using namespace reliability;
using testsupport::http;

namespace {

class FaultDatabaseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    database = testsupport::makeDemoRoot(root.path());
    firebird.adopt(database);
    server = startOverTcp(root.path(), firebird);
  }
  std::unique_ptr<Probe> probe() { return std::make_unique<Probe>(database, firebird.server(), firebird.password()); }
  // Several catalogue calls at once, so that several pooled attachments are open.
  void busyPool() {
    std::vector<std::future<int>> calls;
    for (int i = 0; i < 8; ++i)
      calls.push_back(std::async(std::launch::async, [&] { return http(port(), "GET", call("GetImagens/x/null")).status; }));
    for (auto& c : calls) EXPECT_EQ(c.get(), 200);
  }
  int port() const { return server->port(); }

  testsupport::FirebirdServer firebird;
  testsupport::TempDir root;
  std::string database;
  std::unique_ptr<testsupport::ServerProcess> server;
};

TEST_F(FaultDatabaseServer, KilledMidUploadStoresNothingAndTheNextCallsSucceed) {
  busyPool();
  const auto header = http(port(), "POST", kPutPedido, headerBody({headerRow("KILL-1")}));
  ASSERT_EQ(header.status, 200) << header.body;
  const std::string number = std::to_string(resultNumber(header.body));

  const std::string stockSql = "SELECT CAST(SUM(COALESCE(PROD_SLC, 0)) AS DOUBLE PRECISION) FROM G_PROD";
  const double stockBefore = probe()->number(stockSql);

  // A long item upload: the most items the server takes at the default lock wait.
  std::vector<fixtures::UploadRow> items;
  const char* products[] = {"1", "2", "3", "7", "8", "9"};
  for (int i = 0; i < 2500; ++i) items.push_back(itemRow(products[i % 6], 1));
  const std::string body = itemsBody(items, number);
  auto upload = std::async(std::launch::async, [&] { return http(port(), "POST", kPutItens, body); });

  // Wait until another attachment holds uncommitted stock updates: the upload is in
  // the middle of its unit of work. Then the server dies.
  {
    auto watcher = probe();
    bool inProgress = false;
    for (int i = 0; i < 3000 && !inProgress; ++i) {
      inProgress = watcher->number(
                       "SELECT COALESCE(SUM(R.MON$RECORD_UPDATES), 0) FROM MON$TRANSACTIONS T JOIN MON$RECORD_STATS R "
                       "ON R.MON$STAT_ID = T.MON$STAT_ID WHERE T.MON$ATTACHMENT_ID <> CURRENT_CONNECTION") > 0;
      if (!inProgress) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(inProgress) << "the upload was never seen in progress";
  }
  firebird.kill();
  const auto reply = upload.get();
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_EQ(reply.body.rfind("{\"error\":\"", 0), 0u) << reply.body;

  firebird.start();
  {
    auto after = probe();
    EXPECT_EQ(after->scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = " + number), "0");
    EXPECT_DOUBLE_EQ(after->number(stockSql), stockBefore) << "no reservation of the failed upload remains";
  }

  // The program was not restarted: every call now succeeds, whichever pooled
  // attachment it gets (those opened before the crash are all dead).
  for (int i = 0; i < 8; ++i) {
    const auto products = http(port(), "GET", call("GetProdutos/x/null"));
    EXPECT_EQ(products.status, 200) << "call " << i << ": " << products.body;
  }
  busyPool();
  const auto retry = http(port(), "POST", kPutItens, itemsBody({itemRow("1", 2), itemRow("9", 4)}, number));
  EXPECT_EQ(retry.status, 200) << retry.body;
  EXPECT_EQ(probe()->scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = " + number), "2");
  EXPECT_DOUBLE_EQ(probe()->number(stockSql), stockBefore + 6);
}

TEST_F(FaultDatabaseServer, KilledWhileIdleTheFirstCallsAfterItsReturnSucceed) {
  busyPool();
  firebird.kill();
  // While the server is down: an error reply, never a hang or a crash.
  const auto down = http(port(), "GET", call("GetEmpresa"));
  EXPECT_EQ(down.status, 500) << down.body;
  EXPECT_EQ(down.body.rfind("{\"error\":\"", 0), 0u) << down.body;
  firebird.start();
  for (int i = 0; i < 8; ++i) {
    const auto company = http(port(), "GET", call("GetEmpresa"));
    EXPECT_EQ(company.status, 200) << "call " << i << ": " << company.body;
  }
  const auto header = http(port(), "POST", kPutPedido, headerBody({headerRow("IDLE-1")}));
  EXPECT_EQ(header.status, 200) << header.body;
}

}  // namespace
