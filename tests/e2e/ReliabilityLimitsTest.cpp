// The limits that keep one client from hurting the others, set through the
// installation settings of the real program: open sessions, body size, header and
// idle time-outs, open connections. Each refuses clearly and the program keeps
// serving everybody else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

using testsupport::http;

namespace {

const std::string kPoolMessage = "Maximum number of concurrent connections exceeded.  Please try again later";
const std::string kEcho = "/datasnap/rest/TServerMethods1/EchoString/ok";

// A raw connection: the test decides every byte and when to stop.
class Connection {
 public:
  explicit Connection(int port) : fd_(testsupport::connectLoopback(port)), connected_(fd_ >= 0) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
  // What arrives up to the end of one response head (or until the server closes).
  std::string readHead() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
    return out;
  }
  // Everything until the server closes the connection.
  std::string readAll() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, size_t(n));
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ReliabilityLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::makeDemoRoot(root.path());
    start("64");
  }
  void start(const char* maxConnections, const char* idleTimeoutMs = "300") {
    server.reset();
    const std::pair<const char*, const char*> settings[] = {{"VENDAS_MAX_SESSIONS", "3"},
                                                            {"VENDAS_MAX_BODY", "4096"},
                                                            {"VENDAS_IDLE_TIMEOUT_MS", idleTimeoutMs},
                                                            {"VENDAS_MAX_CONNECTIONS", maxConnections}};
    for (const auto& [name, value] : settings) ::setenv(name, value, 1);
    server = std::make_unique<testsupport::ServerProcess>(root.path());
    for (const auto& [name, value] : settings) ::unsetenv(name);
  }
  int port() const { return server->port(); }

  testsupport::TempDir root;
  std::unique_ptr<testsupport::ServerProcess> server;
};

TEST_F(ReliabilityLimits, OpenSessionsAreBoundedAndNewClientsAreStillServed) {
  const auto pragma = [](const std::string& id) { return "Pragma: dssession=" + id + "\r\n"; };
  std::vector<std::string> sessions;
  for (int i = 0; i < 3; ++i) {
    const auto reply = http(port(), "GET", kEcho);
    ASSERT_EQ(reply.status, 200) << reply.body;
    sessions.push_back(reply.header("Pragma").substr(10, 32));
    EXPECT_EQ(http(port(), "GET", kEcho, "", pragma(sessions.back())).status, 200);
  }
  // Three sessions in use: a new client is served in a session that is not kept.
  const auto standIn = http(port(), "GET", kEcho);
  EXPECT_EQ(standIn.status, 200);
  EXPECT_EQ(http(port(), "GET", kEcho, "", pragma(standIn.header("Pragma").substr(10, 32))).status, 403);
  for (const std::string& id : sessions) EXPECT_EQ(http(port(), "GET", kEcho, "", pragma(id)).status, 200);
  // Closing one makes room for a session that is kept.
  EXPECT_EQ(http(port(), "GET", "/datasnap/rest/CloseSession/", "", pragma(sessions[1])).status, 200);
  const auto kept = http(port(), "GET", kEcho);
  EXPECT_EQ(http(port(), "GET", kEcho, "", pragma(kept.header("Pragma").substr(10, 32))).status, 200);
}

TEST_F(ReliabilityLimits, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
  const auto big = http(port(), "POST", "/datasnap/rest/TServerMethods1/%22EchoString%22", "\"" + std::string(5000, 'x') + "\"");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"error\":\"Request body too large: the limit is 4096 bytes\"}");
  const auto small = http(port(), "POST", "/datasnap/rest/TServerMethods1/%22EchoString%22", "\"" + std::string(4000, 'x') + "\"");
  EXPECT_EQ(small.status, 200);
}

TEST_F(ReliabilityLimits, SilentAndTricklingClientsAreDisconnected) {
  Connection silent(port());
  ASSERT_TRUE(silent.connected());
  EXPECT_EQ(silent.readAll(), "") << "closed without an answer";

  // Headers sent a byte at a time, each well inside the idle time: the whole header
  // must still arrive within it, so the connection is closed long before the end.
  Connection trickle(port());
  const std::string request = "GET " + kEcho + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(60, 'p') + "\r\n\r\n";
  size_t sent = 0;
  for (; sent < request.size() && trickle.send(request.substr(sent, 1)); ++sent)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LT(sent, request.size()) << "the server waited for the whole trickled header";
  EXPECT_EQ(trickle.readAll().find("200 OK"), std::string::npos);
  EXPECT_EQ(http(port(), "GET", kEcho).status, 200);
}

TEST_F(ReliabilityLimits, ConnectionsBeyondTheLimitGetThePoolsAnswer) {
  // A long idle time: the held uploads must not be closed for a slow moment of a
  // busy test machine.
  start("4", "10000");
  // Four uploads that never end: each sends a byte now and then, well inside the
  // idle time, so the server keeps all four connections open. Their bodies are
  // within the body limit, or they would be answered 413 at once and closed.
  // Each asks for "100 Continue", which the server sends once it serves that
  // connection: so the test knows all four are counted before it tries a fifth.
  // (Connections that arrive at the same moment are counted in the order their
  // threads get there, so one opened just after the start-up probe can still be
  // refused: it is opened again.)
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 4; ++i) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto c = std::make_unique<Connection>(port());
      ASSERT_TRUE(c->connected());
      ASSERT_TRUE(c->send("POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\n"
                          "Host: 127.0.0.1\r\nContent-Length: 4000\r\nExpect: 100-continue\r\n\r\n"));
      if (c->readHead().rfind("HTTP/1.1 100 ", 0) == 0) {
        held.push_back(std::move(c));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(held.size(), size_t(i + 1)) << "the server never took upload " << i;
    ASSERT_TRUE(held.back()->send("\""));
  }
  // Once the server has accepted them all, a fifth connection gets the pool's answer.
  testsupport::HttpReply refused;
  for (int i = 0; i < 100 && refused.body != kPoolMessage; ++i) {
    for (auto& c : held) c->send("x");
    refused = http(port(), "GET", "/ReverseString");
    if (refused.body != kPoolMessage) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, kPoolMessage);
  held.clear();
  // Their places come back.
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = http(port(), "GET", kEcho).status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
