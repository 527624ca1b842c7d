// A phone loses the answer of an upload (its connection drops after the request is
// sent, while the server stores it) and sends the same call again: the order, its
// items and their stock reservations are stored once, and the answers agree. With
// the embedded engine the two calls meet on one instance; over TCP the first goes
// to one instance and the re-send to another while the ERP holds the row both need.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "ReliabilitySupport.h"
#include "data/TDM.h"
#include "support/TestSupport.h"

using namespace reliability;
using testsupport::http;

namespace {

// Sends a whole request and drops the connection (a reset) without reading a byte
// of the answer, as a phone whose network goes away does.
void sendAndDrop(int port, const std::string& target, const std::string& body) {
  const int fd = testsupport::connectLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += size_t(n);
  }
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

const std::vector<fixtures::UploadRow> kItems = {itemRow("1", 2), itemRow("9", 4), itemRow("1", 1)};

// What the database holds of one order: "<headers>/<number>/<items>/<reserved of 1>/<reserved of 9>".
std::string orderState(Probe& probe, const std::string& mobileId) {
  const std::string number = probe.scalar("SELECT MAX(PED_NR) FROM G_PED WHERE PED_IDMOVEL = '" + mobileId + "'");
  return probe.scalar("SELECT COUNT(*) FROM G_PED WHERE PED_IDMOVEL = '" + mobileId + "'") + "/" + number + "/" +
         probe.scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = " + (number.empty() ? "0" : number)) + "/" +
         probe.scalar("SELECT CAST(COALESCE(PROD_SLC, 0) AS INTEGER) FROM G_PROD WHERE PROD_ID = 1") + "/" +
         probe.scalar("SELECT CAST(COALESCE(PROD_SLC, 0) AS INTEGER) FROM G_PROD WHERE PROD_ID = 9");
}

}  // namespace

// One instance, embedded engine: each call is dropped and sent again at once, so the
// two may run at the same time.
TEST(LostReply, AResentUploadIsStoredOnceEmbedded) {
  testsupport::TempDir root;
  const std::string database = testsupport::makeDemoRoot(root.path());
  int64_t number = -1;
  {
    testsupport::ServerProcess server(root.path());
    const std::string header = headerBody({headerRow("LOST-E")});
    sendAndDrop(server.port(), kPutPedido, header);
    const auto again = http(server.port(), "POST", kPutPedido, header);
    ASSERT_EQ(again.status, 200) << again.body;
    number = resultNumber(again.body);
    const std::string items = itemsBody(kItems, std::to_string(number));
    sendAndDrop(server.port(), kPutItens, items);
    const auto itemsAgain = http(server.port(), "POST", kPutItens, items);
    EXPECT_EQ(itemsAgain.status, 200) << itemsAgain.body;
    EXPECT_EQ(itemsAgain.body, "{\"result\":[false]}");
    EXPECT_EQ(server.stop(), 0);  // the dropped calls finish first
  }
  Probe probe(database);
  // Product 1 had 3 reserved, product 9 none.
  EXPECT_EQ(orderState(probe, "LOST-E"), "1/" + std::to_string(number) + "/3/6/4");
}

class LostReplyOverTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    database = testsupport::makeDemoRoot(root.path());
    firebird.adopt(database);
    first = startOverTcp(root.path(), firebird);
    second = startOverTcp(root.path(), firebird);
    erp = moduleOn(database, firebird.server(), firebird.password(), {.dbPoolSize = 2});
  }

  // The ERP holds a row (a read WITH LOCK in a transaction it keeps open).
  void hold(const std::string& sql) {
    holding.emplace(erp->lease());
    tx.emplace(**holding);
    (*holding)->fQRY_SQL.setSql(sql);
    (*holding)->fQRY_SQL.open();
    (*holding)->fQRY_SQL.close();
  }
  void release() {
    tx.reset();  // rolled back
    holding.reset();
  }
  bool waitForStatements(const std::string& sqlStart, int count) {
    return reliability::waitForStatements(*erp, sqlStart, count);
  }
  std::unique_ptr<Probe> probe() { return std::make_unique<Probe>(database, firebird.server(), firebird.password()); }

  testsupport::FirebirdServer firebird;
  testsupport::TempDir root;
  std::string database;
  std::unique_ptr<testsupport::ServerProcess> first, second;
  std::unique_ptr<vendas::TDM> erp;
  std::optional<vendas::Lease> holding;
  std::optional<vendas::Transaction> tx;
};

// The first call goes to one instance and loses its answer; the re-send reaches
// the other instance while the first still runs.
TEST_F(LostReplyOverTcp, ResendsOnTwoInstancesStoreOnce) {
  const std::string header = headerBody({headerRow("LOST-T")});
  hold("SELECT ID FROM TBVENDEDORES WHERE ID = 1 WITH LOCK");
  sendAndDrop(first->port(), kPutPedido, header);
  auto resent = std::async(std::launch::async, [&] { return http(second->port(), "POST", kPutPedido, header); });
  EXPECT_TRUE(waitForStatements("SELECT ID FROM TBVENDEDORES", 2)) << "both calls wait for the representative";
  release();
  const auto reply = resent.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string number = std::to_string(resultNumber(reply.body));
  EXPECT_EQ(orderState(*probe(), "LOST-T"), "1/" + number + "/0/3/0");

  const std::string items = itemsBody(kItems, number);
  hold("SELECT PED_NR FROM G_PED WHERE PED_NR = " + number + " WITH LOCK");
  sendAndDrop(first->port(), kPutItens, items);
  auto itemsResent = std::async(std::launch::async, [&] { return http(second->port(), "POST", kPutItens, items); });
  EXPECT_TRUE(waitForStatements("SELECT PED_NR FROM G_PED WHERE PED_NR", 2)) << "both calls wait for the order";
  release();
  const auto itemsReply = itemsResent.get();
  EXPECT_EQ(itemsReply.body, "{\"result\":[false]}");
  EXPECT_EQ(orderState(*probe(), "LOST-T"), "1/" + number + "/3/6/4");

  // Sent once more, later, to either instance: the same answers, nothing added.
  const auto late = http(first->port(), "POST", kPutPedido, header);
  EXPECT_EQ(std::to_string(resultNumber(late.body)), number) << late.body;
  EXPECT_EQ(http(first->port(), "POST", kPutItens, items).body, "{\"result\":[false]}");
  EXPECT_EQ(orderState(*probe(), "LOST-T"), "1/" + number + "/3/6/4");
}
