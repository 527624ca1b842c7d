// The program itself: `servidor-vendas --headless --port N` serves until SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "service/TServerMethods1.h"
#include "service/wire/UploadFixture.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

namespace {

std::string httpGet(int port, const std::string& target) { return testsupport::httpRaw(port, "GET", target); }

// Starts the program headless on a root folder (programtest::headless).
std::unique_ptr<programtest::Program> startServer(const std::string& root, int port,
                                                  const std::string& logFile = "/dev/null",
                                                  const char* logLevel = "info") {
  programtest::Launch launch = programtest::headless(root, port, logFile);
  launch.env["VENDAS_LOG_LEVEL"] = logLevel;
  return std::make_unique<programtest::Program>(launch);
}

// Whether the program started on `port` answers a call within a minute (the start
// is slow on a busy machine).
bool answersEcho(int port) {
  for (int i = 0; i < 3000; ++i) {
    const std::string reply = httpGet(port, "/datasnap/rest/TServerMethods1/EchoString/up");
    if (!reply.empty()) return reply.substr(0, 15) == "HTTP/1.1 200 OK";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The program on a demo database, logging at debug level into a file.
class DebugLoggedServer {
 public:
  DebugLoggedServer() : port_(testsupport::freePort()) {
    testsupport::makeDemoRoot(root_.path());
    program_ = startServer(root_.path(), port_, root_.file("log.txt"), "debug");
  }
  // Whether it started and answers.
  bool ready() const { return program_->pid() > 0 && answersEcho(port_); }
  int port() const { return port_; }
  // Stops it (SIGTERM, then waits for it) and gives its whole log.
  std::string stopAndReadLog() {
    program_->signal(SIGTERM);
    program_->wait();
    return testsupport::readFile(root_.file("log.txt"));
  }

 private:
  testsupport::TempDir root_;
  int port_;
  std::unique_ptr<programtest::Program> program_;
};

size_t failureLines(const std::string& log) {
  size_t count = 0;
  for (size_t at = log.find("failed with status"); at != std::string::npos; at = log.find("failed with status", at + 1))
    ++count;
  return count;
}

TEST(Headless, MissingDatabaseEndsWithTheMessage) {
  testsupport::TempDir root;
  const int status = startServer(root.path(), testsupport::freePort(), root.file("log.txt"))->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string log = testsupport::readFile(root.file("log.txt"));
  EXPECT_NE(log.find("Erro ao conectar ao banco de dados, verifique as configurações."), std::string::npos) << log;
}

TEST(Headless, ServesEchoAndStopsCleanlyOnSigterm) {
  testsupport::TempDir root;
  testsupport::makeDemoRoot(root.path());
  const int port = testsupport::freePort();
  const std::unique_ptr<programtest::Program> server = startServer(root.path(), port);
  ASSERT_GT(server->pid(), 0);
  std::string reply;
  for (int i = 0; i < 3000 && reply.empty(); ++i) {  // a minute at most: the start is slow on a busy machine
    reply = httpGet(port, "/datasnap/rest/TServerMethods1/EchoString/abc");
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nPragma: dssession="), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\n{\"result\":[\"abc\"]}"), std::string::npos) << reply;
  // The catalogue comes from the database the program connected to at start.
  const std::string products = httpGet(port, "/datasnap/rest/TServerMethods1/GetProdutos/x/null");
  EXPECT_EQ(products.substr(0, 15), "HTTP/1.1 200 OK") << products;
  EXPECT_NE(products.find("{\"result\":[{\"type\":\"Data.FireDACJSONReflect.TFDJSONDataSets\""), std::string::npos);

  server->signal(SIGTERM);
  const int status = server->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(httpGet(port, "/"), "") << "nothing listens after the stop";
}

// Request lines are written in batches; the line of an answer given just before
// the stop signal must still be in the log once the program has stopped.
TEST(Headless, TheLastAnswerBeforeTheStopIsLogged) {
  DebugLoggedServer server;
  ASSERT_TRUE(server.ready());
  const std::string reply = httpGet(server.port(), "/last-answer-before-the-stop");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 302") << reply;  // to the start page
  const std::string log = server.stopAndReadLog();
  EXPECT_NE(log.find(" info 127.0.0.1 GET /last-answer-before-the-stop 302 "), std::string::npos) << log;
  EXPECT_NE(log.find(" info stopped"), std::string::npos) << log;
}

// Standard error that nobody reads (`servidor-vendas ... 2>&1 | program-that-never-reads`):
// the server goes on answering once the pipe is full, and a stop signal still ends
// it with status 0.
TEST(Headless, AStandardErrorNobodyReadsStallsNeitherTheAnswersNorTheStop) {
  testsupport::TempDir root;
  testsupport::makeDemoRoot(root.path());
  const std::string fifo = root.file("stderr.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // held open, never read
  ASSERT_GE(reader, 0);
  const int port = testsupport::freePort();
  const std::unique_ptr<programtest::Program> server = startServer(root.path(), port, fifo);
  ASSERT_TRUE(answersEcho(port));
  // Request lines of about 500 bytes: a few hundred fill the pipe.
  const std::string path = "/" + std::string(480, 'p');
  int answered = 0;
  for (int i = 0; i < 600; ++i) answered += httpGet(port, path).substr(0, 9) == "HTTP/1.1 " ? 1 : 0;
  EXPECT_EQ(answered, 600);
  server->signal(SIGTERM);
  const std::optional<int> status = server->waitWithin(std::chrono::seconds(60));
  ::close(reader);
  ASSERT_TRUE(status.has_value()) << "the stop waited for a reader that never read";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Every failure of a device registration, in every spelling the router takes, is
// logged without the key and the token.
TEST(Headless, FailedCallsNeverLogTheirArguments) {
  DebugLoggedServer server;
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  const char* const failing[] = {
      "/dAtAsNaP/rest/TServerMethods1/PutDeviceRep/7/KEY1234/TOKEN5678?sid=unknown",  // 403
      "/DataSnap/rest/TServerMethods1/PutDeviceRep/7/KEY1234/TOKEN5678/more",         // 500, too many
      "/%64atasnap/rest/TServerMethods1/PutDeviceRep/7/KEY1234/TOKEN5678/more",
      "/datasnap/KEY1234/TServerMethods1/PutDeviceRep/7/KEY1234/TOKEN5678",           // 501, quotes the path
      "/datasnap/rest/TServerMethods1/GetClientes/1/x/KEY1234",                        // bad date, quotes it
  };
  for (const char* target : failing) {
    const std::string answer = httpGet(port, target);
    EXPECT_NE(answer.substr(0, 12), "HTTP/1.1 200") << target;
  }
  // Body arguments holding their own quotes, and a method name the remote-call
  // layer glues to the verb's prefix ("update...").
  const struct {
    const char* target;
    const char* body;
  } posted[] = {
      {"/datasnap/rest/TServerMethods1/%22PutDeviceRep%22", R"({"_parameters":["A\"KEY1234","K","TOKEN5678"]})"},
      {"/datasnap/rest/TServerMethods1/%22GetClientes%22", R"({"_parameters":["1","S","A'KEY1234"]})"},
      {"/datasnap/rest/TServerMethods1/KEY1234", ""},
  };
  for (const auto& p : posted) {
    const std::string answer = testsupport::httpRaw(port, "POST", p.target, p.body);
    EXPECT_NE(answer.substr(0, 12), "HTTP/1.1 200") << p.target;
  }
  const std::string log = server.stopAndReadLog();
  const size_t failures = failureLines(log);
  EXPECT_EQ(failures, std::size(failing) + std::size(posted)) << log;
  EXPECT_EQ(log.find("KEY1234"), std::string::npos) << log;
  EXPECT_EQ(log.find("TOKEN5678"), std::string::npos) << log;
}

// A marker goes through every argument of every operation, and through the method
// segment and the query string, in values that make the calls fail (numbers that
// are no numbers, texts too long for their columns, dataset cells, a method of no
// operation): the log at its most detailed level holds failure lines for them and
// the marker in none of its lines.
TEST(Headless, NoArgumentOfAnyOperationReachesTheLog) {
  DebugLoggedServer server;
  ASSERT_TRUE(server.ready());
  const int port = server.port();

  const std::string marker = "Qz9Mark";
  const std::vector<std::string> values = {marker, marker + std::string(400, 'x'), "'" + marker + "\"",
                                           "2024-01-01 " + marker};
  // A dataset list whose every text cell is the marker, for list arguments.
  std::vector<fixtures::UploadColumn> columns = fixtures::orderHeaderColumns();
  fixtures::UploadRow row;
  for (const auto& c : columns)
    row.push_back(c.type == vendas::image::dtWideString ? std::optional<std::string>(marker) : std::nullopt);
  const nlohmann::json list = fixtures::listNode({fixtures::uploadImage(columns, {row})});

  int requests = 0;
  const std::string base = "/datasnap/rest/TServerMethods1/";
  for (const vendas::DSOperation& operation : vendas::TServerMethods1::operations()) {
    for (const std::string& value : values) {
      std::string encoded;
      for (unsigned char c : value) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += std::isalnum(c) ? std::string(1, char(c)) : std::string(hex);
      }
      std::string path = base + operation.name;
      nlohmann::json parameters = nlohmann::json::array();
      for (const vendas::DSParameter& parameter : operation.parameters) {
        path += "/" + encoded;
        if (parameter.type == vendas::DSType::DataSetList) parameters.push_back(list);
        else parameters.push_back(value);
      }
      httpGet(port, path);
      httpGet(port, base + operation.name + "?" + encoded + "=" + encoded);
      testsupport::httpRaw(port, "POST", base + "%22" + operation.name + "%22",
                           nlohmann::json{{"_parameters", parameters}}.dump());
      requests += 3;
    }
  }
  httpGet(port, base + marker);
  testsupport::httpRaw(port, "POST", base + marker, "{}");

  std::string log = server.stopAndReadLog();
  const size_t failures = failureLines(log);
  EXPECT_GE(failures, size_t(requests / 2)) << "the calls were meant to fail\n" << log;
  std::transform(log.begin(), log.end(), log.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  EXPECT_EQ(log.find("qz9mark"), std::string::npos) << log;
}

}  // namespace
