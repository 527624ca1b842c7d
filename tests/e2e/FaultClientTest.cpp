// Clients that go away at the wrong moment: in the middle of a large reply, in the
// middle of an upload body, or while their upload runs. Each frees its web module,
// its connection and its database lease; the single database slot of this fixture
// makes a leaked lease show at once as a call that never gets its answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "ReliabilitySupport.h"
#include "data/TDM.h"
#include "host/HttpListener.h"
#include "host/ServerRuntime.h"
#include "host/TWebModule1.h"
#include "service/DSContract.h"
#include "support/TestSupport.h"

using namespace reliability;
using namespace vendas;

namespace {

// A raw client connection that can leave abruptly (a reset, as a phone losing its
// network) or simply stop reading.
class Raw {
 public:
  explicit Raw(int port) : fd_(testsupport::connectLoopback(port)), connected_(fd_ >= 0) {}
  ~Raw() { reset(); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += size_t(n);
    }
  }
  // Reads until at least `bytes` arrived (or the server closed).
  size_t readAtLeast(size_t bytes) {
    size_t got = 0;
    char buffer[4096];
    while (got < bytes) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    return got;
  }
  // Closes with a reset: unsent and unread data are dropped.
  void reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

const std::string kPoolMessage = "Maximum number of concurrent connections exceeded.  Please try again later";

std::string post(const std::string& target, const std::string& body, size_t declaredLength = 0) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(declaredLength ? declaredLength : body.size()) + "\r\n\r\n" + body;
}

class FaultClient : public ::testing::Test {
 protected:
  void SetUp() override {
    database = testsupport::makeDemoRoot(root.path());
    runtime = std::make_unique<ServerRuntime>(testsupport::settingsFor(root.path(), 1));
    runtime->database().connectTo("");
    ListenerOptions options;
    options.port = 0;
    options.addresses = {"127.0.0.1"};
    options.idleTimeoutMs = 500;
    options.maxConnections = 16;
    options.log = [](const std::string&) {};
    runtime->start(options);
    port = runtime->listener().port();
  }
  void TearDown() override {
    runtime->listener().deactivate();
  }
  // Every module back in the pool (connection threads end on their own time; under a
  // sanitizer an 8 MB echo takes a while). The bound only keeps a leak from hanging.
  bool poolIdle() {
    for (int i = 0; i < 4800; ++i) {
      if (runtime->webHandler().busyCount() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // A call that needs the single database slot: it answers only if no lease leaked
  // (a leaked lease makes it wait for ever). While the listener still counts the
  // connections that were just dropped it may refuse the call; it is sent again then.
  int databaseCall() {
    for (int i = 0;; ++i) {
      const auto reply = testsupport::http(port, "GET", call("GetEmpresa"));
      if (reply.status != 500 || reply.body != kPoolMessage || i == 400) return reply.status;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  int64_t items() { return std::stoll(scalar("SELECT COUNT(*) FROM TBPREVENDA")); }
  std::string scalar(const std::string& sql) {
    Lease lease = runtime->database().lease();
    lease->fQRY_SQL.setSql(sql);
    lease->fQRY_SQL.open();
    return lease->fQRY_SQL.asString(0);
  }

  testsupport::TempDir root;
  std::string database;
  std::unique_ptr<ServerRuntime> runtime;
  int port = 0;
};

TEST_F(FaultClient, LeavingInTheMiddleOfLargeRepliesFreesEverything) {
  // Catalogue replies read from the database, dropped after their first bytes.
  for (int i = 0; i < 40; ++i) {
    Raw client(port);
    ASSERT_TRUE(client.connected());
    client.send("GET " + call("GetImagens/x/null") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_GT(client.readAtLeast(100), 0u);
  }
  // Replies far larger than the socket buffers: some dropped, some never read.
  const std::string big = "\"" + std::string(8 << 20, 'x') + "\"";
  for (int i = 0; i < 4; ++i) {
    Raw client(port);
    client.send(post(call("%22EchoString%22"), big));
    client.readAtLeast(1000);
  }
  std::vector<std::unique_ptr<Raw>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<Raw>(port));
    stalled.back()->send(post(call("%22EchoString%22"), big));
  }
  EXPECT_TRUE(poolIdle()) << runtime->webHandler().busyCount() << " modules still busy";
  EXPECT_EQ(databaseCall(), 200);
  stalled.clear();
}

TEST_F(FaultClient, LeavingInTheMiddleOfAnUploadBodyStoresNothingAndFreesEverything) {
  const int64_t before = items();
  const auto header = testsupport::http(port, "POST", kPutPedido, headerBody({headerRow("C-1")}));
  ASSERT_EQ(header.status, 200) << header.body;
  const std::string number = std::to_string(resultNumber(header.body));
  std::vector<fixtures::UploadRow> rows;
  for (int i = 0; i < 2000; ++i) rows.push_back(itemRow("1", 1));
  const std::string body = itemsBody(rows, number);
  // Half the body, then gone; or half the body, then silence.
  for (int i = 0; i < 40; ++i) {
    Raw client(port);
    client.send(post(kPutItens, body.substr(0, body.size() / 2), body.size()));
  }
  std::vector<std::unique_ptr<Raw>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<Raw>(port));
    silent.back()->send(post(kPutItens, body.substr(0, body.size() / 2), body.size()));
  }
  EXPECT_TRUE(poolIdle());
  EXPECT_EQ(databaseCall(), 200);
  EXPECT_EQ(items(), before) << "no partial upload was stored";
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 1"), "3") << "nothing reserved";
  silent.clear();
}

TEST_F(FaultClient, LeavingWhileTheUploadRunsKeepsItWholeOrAbsent) {
  const int64_t before = items();
  const auto header = testsupport::http(port, "POST", kPutPedido, headerBody({headerRow("C-2")}));
  ASSERT_EQ(header.status, 200) << header.body;
  const std::string number = std::to_string(resultNumber(header.body));
  std::vector<fixtures::UploadRow> rows;
  for (int i = 0; i < 1500; ++i) rows.push_back(itemRow(i % 2 ? "2" : "9", 1));
  {
    Raw client(port);
    client.send(post(kPutItens, itemsBody(rows, number)));
  }  // gone before the answer
  EXPECT_TRUE(poolIdle());
  EXPECT_EQ(databaseCall(), 200);
  const int64_t stored = items() - before;
  EXPECT_TRUE(stored == 0 || stored == 1500) << stored;
  const double reserved = std::stod(scalar("SELECT SUM(COALESCE(PROD_SLC, 0)) FROM G_PROD WHERE PROD_ID IN (2, 9)"));
  EXPECT_DOUBLE_EQ(reserved, double(stored)) << "reservations match the items stored";
}

}  // namespace
