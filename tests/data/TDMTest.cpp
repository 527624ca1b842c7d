// The database module against real Firebird databases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "data/IniFile.h"
#include "data/Platform.h"
#include "data/Settings.h"
#include "data/TDM.h"
#include "data/Transaction.h"
#include "support/TestSupport.h"

using namespace vendas;
using testsupport::TempDir;

namespace {

// A module connected to a private copy of the demo database.
class DemoDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testsupport::makeDemoRoot(dir.path());
    dm = std::make_unique<TDM>(testsupport::settingsFor(dir.path(), 3));
    dm->rebuildParams("");
    dm->connect();
  }
  TempDir dir;
  std::string db;
  std::unique_ptr<TDM> dm;
};

}  // namespace

TEST(ConnectionParamsTest, RebuildKeepsOrderAndDropsEmptyValues) {
  TempDir dir;
  TDM dm(testsupport::settingsFor(dir.path(), 1));
  dm.setParam("Extra", "x");
  dm.rebuildParams("");
  std::vector<std::string> names;
  ConnectionParams params = dm.params();
  for (const auto& e : params.entries()) names.push_back(e.first);
  // No password setting and no server: both entries are absent.
  EXPECT_EQ(names, (std::vector<std::string>{"DriverID", "Database", "User_name"}));
  EXPECT_EQ(dm.params().get("Database"), dir.path() + "/DADOS/VENTORAX.FDB");
  dm.rebuildParams("dbhost");
  EXPECT_EQ(dm.params().entries()[1], (std::pair<std::string, std::string>{"Server", "dbhost"}));
  dm.setParam("server", "");
  EXPECT_FALSE(dm.params().has("Server"));
}

TEST_F(DemoDatabase, QueryBindsByNameAndConvertsValues) {
  Lease l = dm->lease();
  Query& q = l->fQRY_SQL;
  q.sqlClear();
  q.sqlAdd("SELECT CAST(:A AS INTEGER) + CAST(:A AS INTEGER) AS N, CAST(:B AS VARCHAR(20)) AS T, CAST(1.25 AS NUMERIC(15,2)) AS P, "
           "CAST('São' AS VARCHAR(5) CHARACTER SET WIN1252) AS W, CAST(NULL AS INTEGER) AS Z FROM RDB$DATABASE");
  ASSERT_EQ(q.paramCount(), 2);
  EXPECT_EQ(q.paramName(0), "A");
  q.bind("a", Value::integer(20));
  q.bind("B", Value::text("Açúcar"));
  q.open();
  ASSERT_FALSE(q.eof());
  EXPECT_EQ(q.asInt("N"), 40);
  EXPECT_EQ(q.asString("t"), "Açúcar");
  EXPECT_EQ(q.asString("P"), "1.25");
  EXPECT_DOUBLE_EQ(q.asDouble("P"), 1.25);
  EXPECT_EQ(q.asString("W"), "São");
  RawField w = q.raw(q.columnIndex("W"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data), w.size), "S\xE3o");  // stored bytes, WIN1252
  EXPECT_TRUE(q.isNull("Z"));
  EXPECT_EQ(q.asString("Z"), "");
  EXPECT_THROW(q.asString("MISSING"), DbError);
  q.next();
  EXPECT_TRUE(q.eof());
}

TEST_F(DemoDatabase, ReplacingTextClosesResultAndRebuildsParameters) {
  Lease l = dm->lease();
  Query& q = l->fQRY_SQL;
  q.setSql("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS WHERE RDB$RELATION_ID < :N");
  q.bind("N", Value::integer(1000));
  q.open();
  EXPECT_TRUE(q.active());
  q.sqlClear();
  EXPECT_FALSE(q.active());
  q.sqlAdd("SELECT 1 FROM RDB$DATABASE WHERE 'a:b' = :X AND :Y = :X -- :Z");
  ASSERT_EQ(q.paramCount(), 2);  // literals and comments hold no parameters
  EXPECT_EQ(q.paramName(1), "Y");
  EXPECT_THROW(q.bind("Z", Value::integer(1)), DbError);
}

// Engine errors keep the engine's SQL code beside its message, whether they come
// while preparing, executing or fetching: callers tell conflicts from other errors by it.
TEST_F(DemoDatabase, EngineErrorsCarryTheirSqlCode) {
  const struct { const char* sql; int code; } cases[] = {
      {"SELEC 1 FROM RDB$DATABASE", -104},                    // prepare: syntax
      {"SELECT 1 FROM NO_SUCH_TABLE", -204},                  // prepare: unknown table
      {"SELECT CAST('x' AS INTEGER) FROM RDB$DATABASE", -413},  // conversion
      {"SELECT 1 / 0 FROM RDB$DATABASE", -802},               // arithmetic
  };
  for (const auto& c : cases) {
    Lease l = dm->lease();
    l->fQRY_SQL.setSql(c.sql);
    try {
      l->fQRY_SQL.open();
      ADD_FAILURE() << c.sql << " did not fail";
    } catch (const DbError& e) {
      EXPECT_EQ(e.sqlCode(), c.code) << c.sql << ": " << e.what();
    }
  }
}

TEST_F(DemoDatabase, ParameterChangeClosesOpenResultsWithoutError) {
  Lease l = dm->lease();
  l->fQRY_SQL.setSql("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS");
  l->fQRY_SQL.open();
  ASSERT_TRUE(l->fQRY_SQL.active());
  // A change while leased takes effect when the slot comes back to the pool.
  dm->setParam("Password", "changed");
  EXPECT_NO_THROW(l->fQRY_SQL.next());
  EXPECT_NO_THROW(l->fQRY_SQL.close());
  EXPECT_TRUE(dm->params().get("Password") == "changed");
}

TEST_F(DemoDatabase, IdleResultsCloseWhenParametersChange) {
  Slot* slot;
  {
    Lease l = dm->lease();
    slot = &*l;
    l->connect();
  }
  ASSERT_TRUE(slot->connected());
  dm->setParam("DriverID", "FB2");
  EXPECT_FALSE(slot->connected());
  // Auto-connect with the current parameters.
  dm->setParam("DriverID", "FB");
  EXPECT_EQ(dm->fPegarGenerator("GEN_G_PED_ID"), dm->fPegarGenerator("GEN_G_PED_ID"));
}

TEST_F(DemoDatabase, GeneratorIsReadWithoutAdvancing) {
  Lease l = dm->lease();
  int32_t a = l->fPegarGenerator("GEN_G_PED_ID");
  int32_t b = l->fPegarGenerator("GEN_G_PED_ID");
  EXPECT_EQ(a, b);
  l->fQRY_SQL.setSql("SELECT GEN_ID(GEN_G_PED_ID, 1) FROM RDB$DATABASE");
  l->fQRY_SQL.open();
  EXPECT_EQ(l->fPegarGenerator("GEN_G_PED_ID"), a + 1);
}

TEST_F(DemoDatabase, ControlValueIsBoundNotPasted) {
  {
    Lease l = dm->lease();
    l->fQRY_SQL.setSql("INSERT INTO G_CTRL (CTRL_CODIGO, CTRL_VALOR) VALUES (:C, :V)");
    l->fQRY_SQL.bind("C", Value::text("O'BRIEN"));
    l->fQRY_SQL.bind("V", Value::text("quoted"));
    l->fQRY_SQL.execute();
  }
  std::vector<std::string> shown;
  dm->setMessageSink([&](const std::string& m) { shown.push_back(m); });
  EXPECT_EQ(dm->fControleServer("O'BRIEN"), "quoted");
  EXPECT_EQ(dm->fControleServer("NO SUCH CODE"), "");
  EXPECT_EQ(dm->fControleServer("' OR 1=1 --"), "");
  EXPECT_TRUE(shown.empty());
  // A database that cannot be reached: the message, an empty value, no exception.
  dm->setParam("Database", dir.file("missing.fdb"));
  EXPECT_EQ(dm->fControleServer("O'BRIEN"), "");
  EXPECT_EQ(shown, (std::vector<std::string>{"Erro ao Conectar banco de dados"}));
}

TEST_F(DemoDatabase, AutoCommitAndCommitRetaining) {
  Lease l = dm->lease();
  EXPECT_NO_THROW(l->CommitRetaining());  // nothing active: nothing happens
  EXPECT_FALSE(l->inTransaction());
  l->fQRY_SQL.setSql("INSERT INTO G_CTRL (CTRL_CODIGO, CTRL_VALOR) VALUES ('AUTO', 'x')");
  l->fQRY_SQL.execute();
  EXPECT_FALSE(l->inTransaction());  // committed at once
  // Another attachment sees it.
  Lease other = dm->lease();
  other->fQRY_SQL.setSql("SELECT COUNT(*) FROM G_CTRL WHERE CTRL_CODIGO = 'AUTO'");
  other->fQRY_SQL.open();
  EXPECT_EQ(other->fQRY_SQL.asInt(0), 1);
}

TEST_F(DemoDatabase, TransactionRollsBackWhenNotCommitted) {
  Lease l = dm->lease();
  {
    Transaction tx(*l);
    l->fQRY_SQL.setSql("INSERT INTO G_CTRL (CTRL_CODIGO, CTRL_VALOR) VALUES (:C, 'x')");
    l->fQRY_SQL.setArraySize(3);
    for (int i = 0; i < 3; ++i) l->fQRY_SQL.bind("C", Value::text("TX" + std::to_string(i)), i);
    l->fQRY_SQL.execute();
    EXPECT_TRUE(l->inTransaction());
  }
  l->fQRY_SQL.setSql("SELECT COUNT(*) FROM G_CTRL WHERE CTRL_CODIGO STARTING WITH 'TX'");
  l->fQRY_SQL.open();
  EXPECT_EQ(l->fQRY_SQL.asInt(0), 0);
  {
    Transaction tx(*l);
    l->fQRY_SQL.setSql("INSERT INTO G_CTRL (CTRL_CODIGO, CTRL_VALOR) VALUES ('TXC', 'x')");
    l->fQRY_SQL.execute();
    tx.commit();
  }
  l->fQRY_SQL.setSql("SELECT COUNT(*) FROM G_CTRL WHERE CTRL_CODIGO STARTING WITH 'TX'");
  l->fQRY_SQL.open();
  EXPECT_EQ(l->fQRY_SQL.asInt(0), 1);
}

TEST_F(DemoDatabase, ConcurrentLeasesNeverSeeEachOthersResults) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        try {
          Lease l = dm->lease();
          Query& q = l->fQRY_SQL;
          q.setSql("INSERT INTO G_CTRL (CTRL_CODIGO, CTRL_VALOR) VALUES (:C, :V)");
          std::string code = "T" + std::to_string(t) + "_" + std::to_string(i);
          q.bind("C", Value::text(code));
          q.bind("V", Value::text(std::to_string(t)));
          q.execute();
          q.setSql("SELECT CTRL_VALOR FROM G_CTRL WHERE CTRL_CODIGO STARTING WITH :P");
          q.bind("P", Value::text("T" + std::to_string(t) + "_"));
          int rows = 0;
          for (q.open(); !q.eof(); q.next()) {
            if (q.asString("CTRL_VALOR") != std::to_string(t)) ++failures;
            ++rows;
          }
          if (rows != i + 1) ++failures;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(TDMServerTest, ConnectsOverTcpToARealServer) {
  testsupport::FirebirdServer server;
  TempDir dir;
  std::string db = testsupport::makeDemoRoot(dir.path());
  server.adopt(db);
  Settings settings = testsupport::settingsFor(dir.path(), 2);
  settings.dbPassword = server.password();
  TDM dm(settings);
  dm.rebuildParams(server.server());
  ASSERT_NO_THROW(dm.connect());
  EXPECT_EQ(dm.fPegarGenerator("GEN_G_PED_ID"), dm.fPegarGenerator("GEN_G_PED_ID"));
  // A wrong password is refused with the server's message.
  dm.setParam("Password", "wrong");
  EXPECT_THROW(dm.connect(), DbError);
}

// Attachments nobody uses are closed (an idle server holds no database memory);
// one in use is left alone, and the next request opens a closed one again.
TEST_F(DemoDatabase, UnusedAttachmentsCloseAndReopenWhenNeeded) {
  using namespace std::chrono_literals;
  Lease busy = dm->lease();
  busy->fQRY_SQL.setSql("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS");
  busy->fQRY_SQL.open();
  {
    Lease a = dm->lease(), b = dm->lease();  // all three attachments open
    for (Slot* s : {&*a, &*b}) {
      s->fQRY_SQL.setSql("SELECT 1 FROM RDB$DATABASE");
      s->fQRY_SQL.open();
    }
  }
  EXPECT_EQ(dm->closeIdle(1h), 0);
  EXPECT_EQ(dm->closeIdle(0s), 2);
  busy->fQRY_SQL.next();  // the leased one's result is still there
  EXPECT_FALSE(busy->fQRY_SQL.eof());
  { Lease gone = std::move(busy); }
  EXPECT_EQ(dm->closeIdle(0s), 1);
  EXPECT_FALSE(dm->connected());

  Lease again = dm->lease();
  again->fQRY_SQL.setSql("SELECT COUNT(*) FROM G_PROD");
  again->fQRY_SQL.open();
  EXPECT_GT(again->fQRY_SQL.asInt(0), 0);
}

TEST_F(DemoDatabase, TheModuleClosesUnusedAttachmentsByItself) {
  Settings settings = dm->settings();
  settings.dbPoolSize = 2;
  settings.dbIdleCloseS = 1;
  TDM own(settings);
  own.rebuildParams("");
  own.connect();
  ASSERT_TRUE(own.connected());
  for (int i = 0; i < 100 && own.connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(own.connected());
  {
    Lease l = own.lease();
    l->fQRY_SQL.setSql("SELECT COUNT(*) FROM G_PROD");
    l->fQRY_SQL.open();
    EXPECT_GT(l->fQRY_SQL.asInt(0), 0);
  }
  EXPECT_TRUE(own.connected());
}

// ---------------------------------------------------------------------------
// Fair shares of the pool between client keys. Leasing connects nothing, so these
// need no database.

namespace {

// Waits (bounded) until `n` leases are queued in the module.
void waitForWaiters(const TDM& dm, int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (dm.waitingLeases() != n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(dm.waitingLeases(), n);
}

Deadline in(int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }

}  // namespace

// One client holds at most all slots but one; another client then gets the last at
// once, and the first client's further lease gives up at its deadline with a clear
// message, not later.
TEST(LeaseShares, OneClientNeverTakesTheLastSlot) {
  TempDir dir;
  TDM dm(testsupport::settingsFor(dir.path(), 3));
  ASSERT_EQ(dm.shareCap(), 2);
  Lease a1 = dm.lease(LeaseUse::read, "10.0.0.1"), a2 = dm.lease(LeaseUse::read, "10.0.0.1");
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  try {
    Lease a3 = dm.lease(LeaseUse::read, "10.0.0.1", in(300));
  } catch (const DbError& e) {
    error = e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, "Gave up after waiting 10 s for a free database connection. Try again.");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::milliseconds(300 + 2000));
  Lease b = dm.lease(LeaseUse::read, "10.0.0.2", in(0));  // free: taken without waiting

  // Writers hold all slots but one together, whoever they are.
  TDM writers(testsupport::settingsFor(dir.path(), 2));
  Lease w = writers.lease(LeaseUse::write, "10.0.0.3");
  EXPECT_THROW(writers.lease(LeaseUse::write, "10.0.0.4", in(50)), DbError);
  Lease r = writers.lease(LeaseUse::read, "10.0.0.4", in(0));
}

// A freed slot goes to the waiting client that holds the fewest, even when another
// client has waited longer.
TEST(LeaseShares, AFreedSlotGoesToTheClientHoldingFewest) {
  TempDir dir;
  TDM dm(testsupport::settingsFor(dir.path(), 4));
  std::optional<Lease> a1(dm.lease(LeaseUse::read, "a")), a2(dm.lease(LeaseUse::read, "a"));
  std::optional<Lease> b1(dm.lease(LeaseUse::read, "b")), c1(dm.lease(LeaseUse::read, "c"));
  std::atomic<bool> aGot{false}, bGot{false};
  std::optional<Lease> a3, b2;
  std::thread aWaits([&] { a3.emplace(dm.lease(LeaseUse::read, "a")); aGot = true; });
  waitForWaiters(dm, 1);
  std::thread bWaits([&] { b2.emplace(dm.lease(LeaseUse::read, "b")); bGot = true; });
  waitForWaiters(dm, 2);

  c1.reset();  // "b" holds 1, "a" holds 2: the slot goes to "b"
  waitForWaiters(dm, 1);
  bWaits.join();
  EXPECT_TRUE(bGot);
  EXPECT_FALSE(aGot);
  b1.reset();
  aWaits.join();
  EXPECT_TRUE(aGot);
}
