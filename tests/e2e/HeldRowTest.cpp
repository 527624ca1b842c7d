// The ERP holds rows the server's writes need (a second attachment to the same
// database, over TCP like the server's own): each write call ends at its one
// deadline with nothing stored, a call freed before it succeeds, and the calls
// that need no held row are not held up.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "ReliabilitySupport.h"
#include "support/TestSupport.h"

using namespace reliability;
using testsupport::http;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The ERP: one transaction of its own attachment that has changed (and so holds)
// rows until it ends.
class ErpHold {
 public:
  ErpHold(const std::string& database, const std::string& server, const std::string& password,
          const std::vector<std::string>& statements)
      : dm_(moduleOn(database, server, password)) {
    lease_.emplace(dm_->lease());
    tx_.emplace(**lease_);
    for (const auto& sql : statements) {
      (*lease_)->fQRY_SQL.setSql(sql);
      (*lease_)->fQRY_SQL.execute();
    }
  }
  ~ErpHold() { release(); }
  void release() {
    tx_.reset();  // rolled back
    lease_.reset();
  }

 private:
  std::unique_ptr<vendas::TDM> dm_;
  std::optional<vendas::Lease> lease_;
  std::optional<vendas::Transaction> tx_;
};

constexpr int kTimeoutS = 2;

class HeldRows : public ::testing::Test {
 protected:
  void startServer(int lockTimeoutS) {
    database = testsupport::makeDemoRoot(root.path());
    firebird.adopt(database);
    ::setenv("VENDAS_DB_LOCK_TIMEOUT_S", std::to_string(lockTimeoutS).c_str(), 1);
    server = startOverTcp(root.path(), firebird);
    ::unsetenv("VENDAS_DB_LOCK_TIMEOUT_S");
  }
  std::unique_ptr<ErpHold> erpHolds(const std::vector<std::string>& statements) {
    return std::make_unique<ErpHold>(database, firebird.server(), firebird.password(), statements);
  }
  Probe probe() { return Probe(database, firebird.server(), firebird.password()); }
  int port() const { return server->port(); }

  testsupport::FirebirdServer firebird;
  testsupport::TempDir root;
  std::string database;
  std::unique_ptr<testsupport::ServerProcess> server;
};

struct Timed {
  testsupport::HttpReply reply;
  double seconds = 0;
};

Timed timedCall(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  const auto start = Clock::now();
  Timed t;
  t.reply = http(port, method, target, body);
  t.seconds = secondsSince(start);
  return t;
}

// The rows each write operation needs, and a call of each.
struct WriteCase {
  const char* name;
  const char* method;
  std::string target, body;
};

std::vector<WriteCase> writeCases() {
  return {
      {"PutClientes", "GET", call("PutClientes/1"), ""},
      {"PutProdutos", "GET", call("PutProdutos/1"), ""},
      {"PutImagem", "GET", call("PutImagem/1"), ""},
      {"PutDeviceRep", "GET", call("PutDeviceRep/1/KEY-HELD/TOKEN-HELD"), ""},
      {"PutPedido", "POST", kPutPedido, headerBody({headerRow("HELD-1")})},
      {"PutItens", "POST", kPutItens, itemsBody({itemRow("2", 1), itemRow("1", 3)}, "7001")},
  };
}

// What the ERP holds: the rows of every case above. The order numbers the
// header's insert would draw next are taken by uncommitted rows of its own, so
// every number the header intake draws while they are held meets one of them.
const std::vector<std::string> kErpWrites = {
    "UPDATE G_CLI SET CLI_UPDATE = CLI_UPDATE WHERE CLI_ID = 1",
    "UPDATE G_PROD SET PROD_ESTOQ = PROD_ESTOQ + 10, PROD_DISP = PROD_DISP + 10 WHERE PROD_ID = 1",
    "UPDATE G_IMAGEM SET IMG_UPDATE = IMG_UPDATE WHERE IMG_ID = 1",
    "UPDATE TBVENDEDORES SET VEN_APP_CHAVE = VEN_APP_CHAVE WHERE ID = 1",
    "INSERT INTO G_PED (PED_NR, PED_IDMOVEL, PED_STATUS) SELECT FIRST 2000 GEN_ID(GEN_G_PED_ID, 0) + "
    "ROW_NUMBER() OVER (), 'ERP', 'ABERTO' FROM RDB$TYPES A CROSS JOIN RDB$TYPES B",
};

// What the write cases leave in the database.
std::string writtenState(Probe& p) {
  return p.scalar("SELECT COALESCE(CLI_UPDATE, '-') FROM G_CLI WHERE CLI_ID = 1") + "|" +
         p.scalar("SELECT COALESCE(PROD_UPDATE, '-') || CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 1") +
         "|" + p.scalar("SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 2") + "|" +
         p.scalar("SELECT COALESCE(IMG_UPDATE, '-') FROM G_IMAGEM WHERE IMG_ID = 1") + "|" +
         p.scalar("SELECT COALESCE(VEN_APP_CHAVE, '-') FROM TBVENDEDORES WHERE ID = 1") + "|" +
         p.scalar("SELECT COUNT(*) FROM G_PED WHERE PED_IDMOVEL = 'HELD-1'") + "|" +
         p.scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = 7001");
}

}  // namespace

// Every write call blocked by a row the ERP holds ends at its deadline, not
// before and at most a second after, with the clear message and nothing stored;
// the same calls succeed when the ERP lets go before their deadline.
TEST_F(HeldRows, EveryWriteEndsAtItsDeadline) {
  startServer(kTimeoutS);
  Probe p = probe();
  const std::string before = writtenState(p);
  const auto cases = writeCases();

  auto erp = erpHolds(kErpWrites);
  std::vector<std::future<Timed>> calls;
  for (const auto& c : cases)
    calls.push_back(std::async(std::launch::async, [&, c] { return timedCall(port(), c.method, c.target, c.body); }));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Timed t = calls[i].get();
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(t.reply.status, 500) << t.reply.body;
    EXPECT_NE(t.reply.body.find("Gave up after waiting 2 s for a row that another transaction holds; nothing was "
                                "stored. Try again."),
              std::string::npos)
        << t.reply.body;
    EXPECT_GE(t.seconds, kTimeoutS);
    EXPECT_LE(t.seconds, kTimeoutS + 1.5);  // a second after the deadline, and slack for a busy machine
    std::printf("[ figures ] %s blocked: %.2f s\n", cases[i].name, t.seconds);
  }
  erp->release();
  EXPECT_EQ(writtenState(p), before);

  // Held again, and let go while the calls wait: each runs again and succeeds.
  erp = erpHolds(kErpWrites);
  calls.clear();
  const auto start = Clock::now();
  for (const auto& c : cases)
    calls.push_back(std::async(std::launch::async, [&, c] { return timedCall(port(), c.method, c.target, c.body); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the ERP's own time holding the rows
  erp->release();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Timed t = calls[i].get();
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(t.reply.status, 200) << t.reply.body;
  }
  EXPECT_LT(secondsSince(start), kTimeoutS);
  EXPECT_EQ(writtenState(p), "N|N6|1|N|KEY-HELD|1|2");
}

// The ERP holds one product while 40 uploads of it are sent (20 clients, two
// each): they all give up at their deadline, and meanwhile headers of other
// orders, uploads of other products, echoes and downloads are each answered well
// before a deadline, every time.
TEST_F(HeldRows, AHeldProductStallsOnlyTheCallsThatNeedIt) {
  constexpr int timeoutS = 4;
  startServer(timeoutS);
  Probe p = probe();
  const std::string itemsBefore = p.scalar("SELECT COUNT(*) FROM TBPREVENDA");
  auto erp = erpHolds({kErpWrites[1]});  // product 1

  std::atomic<int> blockedDone{0};
  std::vector<std::future<std::vector<Timed>>> blocked;
  for (int c = 0; c < 20; ++c)
    blocked.push_back(std::async(std::launch::async, [&, c] {
      std::vector<Timed> out;
      for (int u = 0; u < 2; ++u)
        out.push_back(timedCall(port(), "POST", kPutItens, itemsBody({itemRow("1", 1)}, std::to_string(8000 + c))));
      ++blockedDone;
      return out;
    }));

  // Probes of what needs no held row, one after another until the blocked uploads end.
  struct Probed {
    std::string what;
    Timed t;
  };
  std::vector<Probed> probes;
  for (int i = 0; blockedDone < 20; ++i) {
    const std::string n = std::to_string(i);
    const Timed header = timedCall(port(), "POST", kPutPedido, headerBody({headerRow("FREE-" + n)}));
    probes.push_back({"PutPedido", header});
    probes.push_back(
        {"PutItens", timedCall(port(), "POST", kPutItens, itemsBody({itemRow("2", 1)}, std::to_string(9000 + i)))});
    probes.push_back({"EchoString", timedCall(port(), "GET", call("EchoString/" + n))});
    probes.push_back({"GetProdutos", timedCall(port(), "GET", call("GetProdutos/x/null"))});
  }
  erp->release();

  double slowest = 0;
  for (const auto& pr : probes) {
    EXPECT_EQ(pr.t.reply.status, 200) << pr.what << ": " << pr.t.reply.body;
    EXPECT_LT(pr.t.seconds, timeoutS / 2.0) << pr.what << " waited behind the held row";
    slowest = std::max(slowest, pr.t.seconds);
  }
  std::printf("[ figures ] %zu probes beside 40 blocked uploads, slowest %.3f s\n", probes.size(), slowest);
  EXPECT_GE(probes.size(), 8u);
  for (auto& f : blocked)
    for (const Timed& t : f.get()) {
      EXPECT_EQ(t.reply.status, 500) << t.reply.body;
      EXPECT_NE(t.reply.body.find("Gave up after waiting 4 s for a row"), std::string::npos) << t.reply.body;
    }
  const int probedItems = int(probes.size() / 4);
  EXPECT_EQ(std::stoi(p.scalar("SELECT COUNT(*) FROM TBPREVENDA")), std::stoi(itemsBefore) + probedItems)
      << "only the probes' items are stored";
  EXPECT_EQ(p.scalar("SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 1"), "3");
}

// A stop (SIGTERM) while every write call waits for a row the ERP holds, with a
// deadline far past the stop's grace time: the waits end at once, each call is
// answered that the server is stopping, nothing is stored, and the program ends
// cleanly. Before, the calls kept waiting through the grace time, were cut off
// unanswered and the program exited 1.
TEST_F(HeldRows, AStopEndsTheWaitsForAHeldRowAndAnswersThem) {
  startServer(60);
  Probe p = probe();
  const std::string before = writtenState(p);
  vendas::TDM watcher(vendas::Settings{.dbPoolSize = 1});
  watcher.setParam("DriverID", "FB");
  watcher.setParam("Server", firebird.server());
  watcher.setParam("Database", database);
  watcher.setParam("User_name", "SYSDBA");
  watcher.setParam("Password", firebird.password());
  const auto cases = writeCases();

  auto erp = erpHolds(kErpWrites);
  std::vector<std::future<Timed>> calls;
  for (const auto& c : cases)
    calls.push_back(std::async(std::launch::async, [&, c] { return timedCall(port(), c.method, c.target, c.body); }));
  // Every call has been sent and the writers keep meeting the held rows.
  ASSERT_TRUE(waitForStatements(watcher, "no statement starts like this", 40));

  const auto signalled = Clock::now();
  auto stopped = std::async(std::launch::async, [&] { return server->stop(); });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Timed t = calls[i].get();
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(t.reply.status, 500) << t.reply.body;
    EXPECT_NE(t.reply.body.find("The server is stopping; nothing was stored. Try again."), std::string::npos)
        << t.reply.body;
  }
  const int status = stopped.get();
  const double stopSeconds = secondsSince(signalled);
  std::printf("[ figures ] stop with six calls waiting for held rows: %.2f s\n", stopSeconds);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_LT(stopSeconds, 4.0) << "the waits held the stop into its 5 s grace";
  erp->release();
  EXPECT_EQ(writtenState(p), before);
}

// More write calls than call threads, all blocked by one held row: the calls that
// waited for a thread keep the deadline counted from when their request arrived,
// so every call ends by its deadline (and a second), not a thread wait later.
TEST_F(HeldRows, CallsThatWaitedForACallThreadKeepTheirDeadline) {
  startServer(kTimeoutS);
  Probe p = probe();
  const std::string itemsBefore = p.scalar("SELECT COUNT(*) FROM TBPREVENDA");
  auto erp = erpHolds({kErpWrites[1]});  // product 1
  std::vector<std::future<Timed>> calls;
  for (int c = 0; c < 48; ++c)  // the listener runs 32 calls at once
    calls.push_back(std::async(std::launch::async, [&, c] {
      return timedCall(port(), "POST", kPutItens, itemsBody({itemRow("1", 1)}, std::to_string(8100 + c)));
    }));
  double slowest = 0;
  for (auto& f : calls) {
    const Timed t = f.get();
    EXPECT_EQ(t.reply.status, 500) << t.reply.body;
    EXPECT_NE(t.reply.body.find("Gave up after waiting 2 s for a"), std::string::npos) << t.reply.body;
    slowest = std::max(slowest, t.seconds);
  }
  std::printf("[ figures ] 48 calls blocked by one held row, slowest %.2f s\n", slowest);
  EXPECT_LE(slowest, kTimeoutS + 1.5) << "a call waited for a thread on top of its deadline";
  erp->release();
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM TBPREVENDA"), itemsBefore);
}

// The largest item upload the server accepts holds its stock rows briefly enough
// for the ERP: the ERP's own single-row stock update (its attachment waits for a
// held row up to db_lock_timeout_s, as the server's readers do), issued while the
// upload holds the row, is done well within that wait; one row more than the
// limit is refused with nothing stored. The limits follow db_lock_timeout_s (250
// items or 25 headers a second), so a short lock time keeps the test short.
TEST_F(HeldRows, TheErpsUpdateOutwaitsTheLargestAcceptedUpload) {
  constexpr int timeoutS = 2;
  constexpr int limit = 250 * timeoutS;
  startServer(timeoutS);
  Probe p = probe();
  // A stock row for each item, so the upload locks as many rows as it holds items.
  p.run("INSERT INTO G_PROD (PROD_ID, PROD_ESTOQ, PROD_SLC, PROD_DISP) SELECT FIRST " + std::to_string(limit + 1) +
        " 100000 + ROW_NUMBER() OVER (), 100, 0, 100 FROM RDB$TYPES A CROSS JOIN RDB$TYPES B");
  const auto items = [](int n) {
    std::vector<fixtures::UploadRow> rows;
    for (int i = 1; i <= n; ++i) rows.push_back(itemRow(std::to_string(100000 + i), 2));
    return rows;
  };
  const std::string stock = "SELECT CAST(PROD_ESTOQ AS INTEGER) || '/' || CAST(PROD_SLC AS INTEGER) FROM G_PROD "
                            "WHERE PROD_ID = 100001";

  const Timed tooMany = timedCall(port(), "POST", kPutItens, itemsBody(items(limit + 1), "7201"));
  EXPECT_EQ(tooMany.reply.status, 500);
  EXPECT_NE(tooMany.reply.body.find("Upload of " + std::to_string(limit + 1) + " rows refused: at most " +
                                    std::to_string(limit) + " rows"),
            std::string::npos)
      << tooMany.reply.body;
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = 7201"), "0");
  EXPECT_EQ(p.scalar(stock), "100/0");
  // Headers hold the representative's row: 25 a second of the lock wait.
  std::vector<fixtures::UploadRow> headers;
  for (int i = 0; i <= 25 * timeoutS; ++i) headers.push_back(headerRow("LIMIT-" + std::to_string(i)));
  const Timed tooManyHeaders = timedCall(port(), "POST", kPutPedido, headerBody(headers));
  EXPECT_NE(tooManyHeaders.reply.body.find("Upload of 51 rows refused: at most 50 rows"), std::string::npos)
      << tooManyHeaders.reply.body;
  headers.pop_back();
  EXPECT_EQ(timedCall(port(), "POST", kPutPedido, headerBody(headers)).reply.status, 200);
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM G_PED WHERE PED_IDMOVEL STARTING WITH 'LIMIT-'"), "50");

  // The ERP: one attachment that waits for a held row (a read lease: its
  // transactions wait up to db_lock_timeout_s), one that asks without waiting.
  const auto erpModule =
      moduleOn(database, firebird.server(), firebird.password(), {.dbPoolSize = 2, .dbLockTimeoutS = timeoutS});
  vendas::TDM& erp = *erpModule;
  const std::string update =
      "UPDATE G_PROD SET PROD_ESTOQ = PROD_ESTOQ + 1, PROD_DISP = PROD_DISP + 1 WHERE PROD_ID = 100001";

  auto upload = std::async(std::launch::async, [&] {
    return timedCall(port(), "POST", kPutItens, itemsBody(items(limit), "7202"));
  });
  // Until the upload holds the row: an update that does not wait meets it (and
  // is undone when it does not).
  bool held = false;
  while (!held && upload.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    vendas::Lease l = erp.lease(vendas::LeaseUse::write);
    vendas::Transaction tx(*l);
    try {
      l->fQRY_SQL.setSql(update);
      l->fQRY_SQL.execute();
    } catch (const vendas::DbError& e) {
      held = e.rowBusy();
      if (!held) throw;
    }
  }
  ASSERT_TRUE(held) << "the upload ended before the ERP saw it hold the row";

  // The ERP's update, waiting behind the upload. Firebird 3 answers a waiting
  // read-committed update with a conflict when the holder commits; the ERP then
  // runs it again at once, which is part of its wait.
  const auto start = Clock::now();
  int attempts = 0;
  for (bool done = false; !done;) {
    ++attempts;
    vendas::Lease l = erp.lease();
    vendas::Transaction tx(*l);
    try {
      l->fQRY_SQL.setSql(update);
      l->fQRY_SQL.execute();
      tx.commit();
      done = true;
    } catch (const vendas::DbError& e) {
      ASSERT_EQ(e.fault(), vendas::DbFault::updateConflict) << e.what();
      ASSERT_LT(attempts, 3) << e.what();
    }
  }
  const double erpWait = secondsSince(start);
  const Timed accepted = upload.get();
  std::printf("[ figures ] %d-item upload over TCP: %.3f s; the ERP's update waited %.3f s (%d attempts)\n", limit,
              accepted.seconds, erpWait, attempts);
  EXPECT_EQ(accepted.reply.status, 200) << accepted.reply.body;
  EXPECT_LT(erpWait, timeoutS) << "the ERP waited longer than its lock time-out";
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = 7202"), std::to_string(limit));
  EXPECT_EQ(p.scalar(stock), "101/2");  // both writes, neither lost
}

// The ERP writes the stock of the products the uploads reserve, all the time:
// each of its writes waits behind an upload at most that upload's hold, and when
// Firebird 3 answers the wait with a conflict (the upload committed) the ERP
// saves again, as it does on that error; every write lands well within its lock
// wait, and no write of either side is lost (stock on hand rose by the ERP's
// writes, reserved stock by the uploads' items, available = on hand - reserved).
TEST_F(HeldRows, TheErpsWritesBesideUploadsOfTheSameProductsAllLand) {
  constexpr int timeoutS = 4;
  startServer(timeoutS);
  Probe p = probe();
  const std::vector<int> products = {1, 2, 3, 4};
  const auto stockOf = [&](int id) {
    const std::string row = "FROM G_PROD WHERE PROD_ID = " + std::to_string(id);
    return std::array<double, 3>{p.number("SELECT PROD_ESTOQ " + row), p.number("SELECT PROD_SLC " + row),
                                 p.number("SELECT PROD_DISP " + row)};
  };
  std::map<int, std::array<double, 3>> before;
  for (int id : products) before[id] = stockOf(id);

  // Six clients, eight uploads each, every upload one unit of each product in an
  // order of its own.
  constexpr int clients = 6, uploads = 8;
  std::atomic<int> running{clients};
  std::vector<std::future<std::vector<int>>> sent;
  for (int c = 0; c < clients; ++c)
    sent.push_back(std::async(std::launch::async, [&, c] {
      std::vector<int> statuses;
      std::vector<int> order = products;
      for (int u = 0; u < uploads; ++u) {
        std::rotate(order.begin(), order.begin() + 1 + (c + u) % 3, order.end());
        std::vector<fixtures::UploadRow> rows;
        for (int id : order) rows.push_back(itemRow(std::to_string(id), 1));
        statuses.push_back(
            timedCall(port(), "POST", kPutItens, itemsBody(rows, std::to_string(9500 + c * uploads + u))).reply.status);
      }
      --running;
      return statuses;
    }));

  // The ERP, meanwhile: its attachment waits up to db_lock_timeout_s for a row.
  const auto erpModule =
      moduleOn(database, firebird.server(), firebird.password(), {.dbPoolSize = 1, .dbLockTimeoutS = timeoutS});
  vendas::TDM& erp = *erpModule;
  std::map<int, int> erpWrites;
  int conflicts = 0, failures = 0;
  double longest = 0;
  for (int w = 0; running > 0 || w < 8; ++w) {
    const int id = products[size_t(w) % products.size()];
    const auto start = Clock::now();
    for (bool done = false; !done;) {
      vendas::Lease l = erp.lease();
      vendas::Transaction tx(*l);
      try {
        l->fQRY_SQL.setSql("UPDATE G_PROD SET PROD_ESTOQ = PROD_ESTOQ + 1, PROD_DISP = PROD_DISP + 1 WHERE PROD_ID = " +
                           std::to_string(id));
        l->fQRY_SQL.execute();
        tx.commit();
        ++erpWrites[id];
        done = true;
      } catch (const vendas::DbError& e) {
        if (e.fault() == vendas::DbFault::updateConflict && secondsSince(start) < timeoutS) {
          ++conflicts;
          continue;
        }
        ++failures;
        ADD_FAILURE() << "the ERP's write failed: " << e.what();
        done = true;
      }
    }
    longest = std::max(longest, secondsSince(start));
  }
  for (auto& f : sent)
    for (int status : f.get()) EXPECT_EQ(status, 200);
  int total = 0;
  for (const auto& [id, n] : erpWrites) total += n;
  std::printf("[ figures ] the ERP: %d writes beside %d uploads, %d conflicts saved again, %d failed, longest "
              "%.3f s\n",
              total, clients * uploads, conflicts, failures, longest);
  EXPECT_EQ(failures, 0);
  EXPECT_LT(longest, timeoutS);
  for (int id : products) {
    SCOPED_TRACE("product " + std::to_string(id));
    const auto after = stockOf(id);
    EXPECT_EQ(after[0], before[id][0] + erpWrites[id]);
    EXPECT_EQ(after[1], before[id][1] + clients * uploads);
    EXPECT_EQ(after[2], after[0] - after[1]);
  }
}
