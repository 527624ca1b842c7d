// Faults of our own process: killed (SIGKILL) in the middle of uploads, and started
// on a database that is missing, held by another process or not a database.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "ReliabilitySupport.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

using namespace reliability;
using testsupport::http;

namespace {

const char* const kDatabaseMessage = "Erro ao conectar ao banco de dados, verifique as configurações.";

// The program killed at a different moment of two concurrent uploads each round
// (a 250-header order upload and a 1500-item upload with its reservations). After
// each kill, the database holds every row of an upload or none, and the stock
// reservations match the items stored.
TEST(FaultProcess, KilledDuringUploadsTheDatabaseHoldsAllOrNothing) {
  testsupport::TempDir root;
  const std::string database = testsupport::makeDemoRoot(root.path());
  const std::string stockSql = "SELECT CAST(SUM(COALESCE(PROD_SLC, 0)) AS DOUBLE PRECISION) FROM G_PROD";
  const double stockAtStart = Probe(database).number(stockSql);
  double itemsStored = 0;
  int killedMidway = 0, headersWhole = 0, itemsWhole = 0;

  for (int round = 0; round < 8; ++round) {
    auto server = std::make_unique<testsupport::ServerProcess>(root.path());
    const auto first = http(server->port(), "POST", kPutPedido, headerBody({headerRow("R" + std::to_string(round))}));
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string number = std::to_string(resultNumber(first.body));

    std::vector<fixtures::UploadRow> headers;
    const std::string tag = "K" + std::to_string(round) + "-";
    for (int i = 0; i < 250; ++i) headers.push_back(headerRow(tag + std::to_string(i)));  // the most taken at once
    std::vector<fixtures::UploadRow> items;
    const char* products[] = {"1", "2", "3", "7", "8", "9"};
    for (int i = 0; i < 1500; ++i) items.push_back(itemRow(products[i % 6], 1));
    const int port = server->port();
    auto headerUpload = std::async(std::launch::async, [&, body = headerBody(headers)] { return http(port, "POST", kPutPedido, body); });
    auto itemUpload = std::async(std::launch::async, [&, body = itemsBody(items, number)] { return http(port, "POST", kPutItens, body); });

    static const int kDelaysMs[] = {30, 80, 150, 250, 400, 700, 1200, 2500};
    std::this_thread::sleep_for(std::chrono::milliseconds(kDelaysMs[round]));
    ::kill(server->pid(), SIGKILL);
    server.reset();  // reaps the process
    const auto headerReply = headerUpload.get();
    const auto itemReply = itemUpload.get();
    if (headerReply.status == 0 || itemReply.status == 0) ++killedMidway;

    Probe probe(database);
    const int64_t headerRows = std::stoll(probe.scalar("SELECT COUNT(*) FROM G_PED WHERE PED_IDMOVEL STARTING WITH '" + tag + "'"));
    const int64_t itemRows = std::stoll(probe.scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = " + number));
    EXPECT_TRUE(headerRows == 0 || headerRows == 250) << "round " << round << ": " << headerRows << " of 250 headers";
    EXPECT_TRUE(itemRows == 0 || itemRows == 1500) << "round " << round << ": " << itemRows << " of 1500 items";
    // An answered success is stored.
    if (headerReply.status == 200) EXPECT_EQ(headerRows, 250) << "round " << round;
    if (itemReply.status == 200) EXPECT_EQ(itemRows, 1500) << "round " << round;
    headersWhole += headerRows == 250;
    itemsWhole += itemRows == 1500;
    itemsStored += double(itemRows);
    EXPECT_DOUBLE_EQ(probe.number(stockSql), stockAtStart + itemsStored)
        << "round " << round << ": the reservations match the items stored";
  }
  EXPECT_GT(killedMidway, 0) << "no round killed the program while an upload was unanswered";
  std::printf("rounds killed with an upload unanswered: %d of 8; whole header uploads %d, whole item uploads %d\n",
              killedMidway, headersWhole, itemsWhole);

  // After the last crash the program starts and serves on the same database.
  testsupport::ServerProcess server(root.path());
  EXPECT_EQ(http(server.port(), "GET", call("GetProdutos/x/null")).status, 200);
  EXPECT_EQ(http(server.port(), "POST", kPutPedido, headerBody({headerRow("AFTER")})).status, 200);
}

// Runs the program headless on a root until it ends by itself (from <root>/work, so
// the connection file is the root's); gives its wait status and its log.
int runToEnd(const std::string& root, std::string& log) {
  const std::string logFile = root + "/start.log";
  programtest::Program program(programtest::headless(root, testsupport::freePort(), logFile));
  // A program that listens instead is killed (by the Program) after a minute.
  const std::optional<int> status = program.waitWithin(std::chrono::minutes(1));
  log = (status ? "" : "still running after a minute\n") + testsupport::readFile(logFile);
  return status.value_or(-1);
}

TEST(FaultProcess, StartWithoutAUsableDatabaseEndsWithTheMessage) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> prepare;
  };
  std::unique_ptr<Probe> holder;
  const Case cases[] = {
      {"missing", [](const std::string&) {}},
      {"not a database", [](const std::string& root) {
         std::filesystem::create_directories(root + "/DADOS");
         testsupport::writeFile(root + "/DADOS/VENTORAX.FDB", std::string(65536, 'x'));
       }},
      {"empty file", [](const std::string& root) {
         std::filesystem::create_directories(root + "/DADOS");
         testsupport::writeFile(root + "/DADOS/VENTORAX.FDB", "");
       }},
      {"held by another process", [&holder](const std::string& root) {
         const std::string db = testsupport::makeDemoRoot(root);
         holder = std::make_unique<Probe>(db);
         ASSERT_EQ(holder->scalar("SELECT COUNT(*) FROM TBEMPRESA"), "1");  // the file is open here
       }},
  };
  for (const Case& c : cases) {
    testsupport::TempDir root;
    c.prepare(root.path());
    std::string log;
    const int status = runToEnd(root.path(), log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.name << ": status " << status << "\n" << log;
    EXPECT_NE(log.find(kDatabaseMessage), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << c.name << ": " << log;
    holder.reset();
  }
}

}  // namespace
