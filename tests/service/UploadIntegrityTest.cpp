// Uploads stay whole and exact while other things happen at the same time: the
// connection parameters are rebuilt, texts are very long, numbers are not numbers,
// the ERP holds rows (simulated by a second module with its own attachments), the
// ERP draws order numbers, and a second server instance writes the same products.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "data/Settings.h"
#include "data/SwitchFile.h"
#include "data/TDM.h"
#include "data/WriteDeadline.h"
#include "service/CatalogueQueries.h"
#include "service/OrderIntake.h"
#include "service/TServerMethods1.h"
#include "support/TestSupport.h"
#include "service/wire/UploadFixture.h"
#include "support/ErrorOf.h"
#include "e2e/ReliabilitySupport.h"

using namespace vendas;
using fixtures::UploadColumn;
using fixtures::UploadRow;
using image::dtDouble;
using image::dtInt32;
using image::dtMemo;
using image::dtWideString;

namespace {

const std::vector<fixtures::UploadColumn> kHeaderColumns = fixtures::orderHeaderColumns(image::dtMemo);

UploadRow header(const std::string& id, std::optional<std::string> total = "10", std::string obs = "obs") {
  return {id, "1", "1", "1", "2", "TAB1", "Ag", "30", total, obs, "1"};
}

using fixtures::kItemColumns;

UploadRow item(const std::string& product, const std::string& qty) {
  return {product, "2.5", qty, "5", "N", "0", "TAB1", "2.5"};
}

// The ERP's own writes: a second module with its own attachments to the database.
class Erp {
 public:
  explicit Erp(Settings settings, const std::string& server = "") : dm_(ownPool(std::move(settings))) {
    dm_.rebuildParams(server);
  }
  // Starts a transaction that changes (and so locks) the given products' rows.
  void lock(const std::string& productIds) {
    hold("UPDATE G_PROD SET PROD_ESTOQ = PROD_ESTOQ + 10, PROD_DISP = PROD_DISP + 10 WHERE PROD_ID IN (" + productIds +
         ")");
  }
  // Starts a transaction that runs `sql` (a write, or a read WITH LOCK) and keeps its locks.
  void hold(const std::string& sql) {
    lease_.emplace(dm_.lease());
    tx_.emplace(**lease_);
    Query& q = (*lease_)->fQRY_SQL;
    q.setSql(sql);
    if (sql.rfind("SELECT", 0) == 0) {
      q.open();
      q.close();
    } else {
      q.execute();
    }
  }
  // Waits until `count` statements beginning with `sqlStart` run in other attachments.
  bool waitForStatements(const std::string& sqlStart, int count) {
    return reliability::waitForStatements(dm_, sqlStart, count);
  }
  void commit() { end(true); }
  void rollback() { end(false); }
  TDM& dm() { return dm_; }

 private:
  void end(bool commit) {
    if (commit) tx_->commit();
    tx_.reset();
    lease_.reset();
  }
  static Settings ownPool(Settings settings) {
    settings.dbPoolSize = 2;  // one attachment holds rows, the other watches
    return settings;
  }
  TDM dm_;
  std::optional<Lease> lease_;
  std::optional<Transaction> tx_;
};

class UploadIntegrity : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testsupport::makeDemoRoot(dir.path());
    settings = testsupport::settingsFor(dir.path());
    switchfile::setCliVendedor("");
  }
  void connect(int pool = 4) {
    Settings withPool = settings;
    withPool.dbPoolSize = pool;
    dm = std::make_unique<TDM>(withPool);
    dm->rebuildParams("");
    dm->connect();
    methods = std::make_unique<TServerMethods1>(dm.get());
  }
  std::string scalar(const std::string& sql) {
    Lease l = dm->lease();
    l->fQRY_SQL.setSql(sql);
    l->fQRY_SQL.open();
    if (l->fQRY_SQL.eof()) return "<no row>";
    return l->fQRY_SQL.raw(0).null ? "<null>" : l->fQRY_SQL.asString(0);
  }
  std::string stock() {
    return scalar("SELECT LIST(PROD_ID || '=' || COALESCE(PROD_SLC, -1) || '/' || COALESCE(PROD_DISP, -1)) FROM "
                  "(SELECT * FROM G_PROD ORDER BY PROD_ID)");
  }
  static std::string errorOf(const std::function<void()>& work) { return testsupport::errorOf(work); }

  testsupport::TempDir dir;
  std::string db;
  Settings settings;  // the module's, before connect()
  std::unique_ptr<TDM> dm;
  // The session's server-method instance, on the test's module (made with it).
  std::unique_ptr<TServerMethods1> methods = std::make_unique<TServerMethods1>(nullptr);
};

}  // namespace

// The connection parameters are rebuilt (the settings dialog's test, the window's
// Start) while an upload waits for a row the ERP holds: the upload goes on in its
// own unit of work, stored once with exact stock.
TEST_F(UploadIntegrity, RebuildingTheParametersNeverSplitsAnUpload) {
  connect();
  Erp erp(settings);
  erp.lock("1");
  std::string error = "not run";
  std::thread upload([&] {
    error = errorOf([&] {
      auto list = fixtures::uploadList(kItemColumns, {item("2", "1"), item("1", "2")});
      methods->PutItens(list.get(), "1006");
    });
  });
  ASSERT_TRUE(erp.waitForStatements("UPDATE G_PROD", 1));  // the upload has met product 1's held row
  dm->rebuildParams("");
  ASSERT_TRUE(erp.waitForStatements("UPDATE G_PROD", 1));  // and met it again on the new parameters
  erp.commit();
  upload.join();

  EXPECT_EQ(error, "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = 1006"), "2");
  // Product 1: 20 on hand after the ERP's change, 3 + 2 reserved.
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) || '/' || CAST(PROD_DISP AS INTEGER) FROM G_PROD WHERE PROD_ID = 1"),
            "5/15");
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 2"), "1");
}

// Texts of 64 KB and more are stored whole, or refused by the database with
// nothing stored; never cut to their length minus 65,536.
TEST_F(UploadIntegrity, LongTextsAreStoredWholeOrRefused) {
  connect();
  std::string obs;
  for (int i = 0; i < 70000; ++i) obs += char('a' + i % 26);

  // The header upload (one row per statement).
  auto list = fixtures::uploadList(kHeaderColumns, {header("LONG", "1", obs)});
  methods->PutPedido(list.get());
  EXPECT_EQ(scalar("SELECT CHAR_LENGTH(PED_OBSI) FROM G_PED WHERE PED_IDMOVEL = 'LONG'"), "70000");
  EXPECT_EQ(scalar("SELECT PED_OBSI FROM G_PED WHERE PED_IDMOVEL = 'LONG'"), obs);

  // An array run in blocks: whole into a text blob, refused for a short column.
  {
    Lease l = dm->lease();
    Query& q = l->fQRY_SQL;
    q.setSql("UPDATE G_PED SET PED_OBSI = :OBS WHERE PED_NR = :NR");
    q.setArraySize(3);
    for (int r = 0; r < 3; ++r) {
      q.bindAt(0, Value::text(obs + char('0' + r)), r);
      q.bindAt(1, Value::integer(1001 + r), r);
    }
    q.execute();
  }
  EXPECT_EQ(scalar("SELECT LIST(CHAR_LENGTH(PED_OBSI)) FROM G_PED WHERE PED_NR IN (1001, 1002, 1003)"),
            "70001,70001,70001");
  EXPECT_EQ(scalar("SELECT RIGHT(PED_OBSI, 1) FROM G_PED WHERE PED_NR = 1003"), "2");
  const std::string items = scalar("SELECT COUNT(*) FROM TBPREVENDA");
  const std::string before = stock();
  UploadRow longTable = item("2", "1");
  longTable[6] = obs;  // ITE_TABX is VARCHAR(10)
  auto itemList = fixtures::uploadList(kItemColumns, {item("1", "1"), longTable, item("3", "1")});
  const std::string itemError = errorOf([&] { methods->PutItens(itemList.get(), "1006"); });
  EXPECT_NE(itemError.find("string truncation"), std::string::npos) << itemError;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TBPREVENDA"), items);
  EXPECT_EQ(stock(), before);

  // The device key: 65,541 characters do not fit VEN_APP_CHAVE.
  const std::string key = scalar("SELECT VEN_APP_CHAVE FROM TBVENDEDORES WHERE ID = 2");
  const std::string keyError = errorOf([&] { methods->PutDeviceRep("2", std::string(65541, 'k'), "T"); });
  EXPECT_NE(keyError.find("string truncation"), std::string::npos) << keyError;
  EXPECT_EQ(scalar("SELECT VEN_APP_CHAVE FROM TBVENDEDORES WHERE ID = 2"), key);
}

// Every upload path reads numbers by one rule: a plain decimal number, finite.
TEST_F(UploadIntegrity, NumbersThatAreNotNumbersAreRefused) {
  connect();
  const std::string items = scalar("SELECT COUNT(*) FROM TBPREVENDA");
  const std::string before = stock();
  auto asText = kItemColumns;
  asText[2].type = dtWideString;  // ITE_QTD as text
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<UploadColumn> columns;
    std::string qty;
    std::string message;
  } cases[] = {
      {kItemColumns, "nan", "'NAN' is not a valid floating point value"},
      {kItemColumns, std::to_string(inf), "'INF' is not a valid floating point value"},
      {kItemColumns, "-inf", "'-INF' is not a valid floating point value"},
      {asText, "nan", "'nan' is not a valid floating point value"},
      {asText, "Infinity", "'Infinity' is not a valid floating point value"},
      {asText, "0x10", "'0x10' is not a valid floating point value"},
      {asText, " 5", "' 5' is not a valid floating point value"},
      {asText, "1e999", "'1e999' is not a valid floating point value"},
      {asText, "1,5", "'1,5' is not a valid floating point value"},
      {asText, "", "'' is not a valid floating point value"},
  };
  for (const auto& c : cases) {
    auto list = fixtures::uploadList(c.columns, {item("1", "1"), item("2", c.qty)});
    EXPECT_EQ(errorOf([&] { methods->PutItens(list.get(), "1006"); }), c.message) << c.qty;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM TBPREVENDA"), items) << c.qty;
    EXPECT_EQ(stock(), before) << c.qty;
  }
  // Plain decimals in every form the rule allows.
  auto list = fixtures::uploadList(asText, {item("9", "5."), item("9", "-.5"), item("9", "+1E1"), item("9", "2.5e-1")});
  EXPECT_EQ(errorOf([&] { methods->PutItens(list.get(), "1006"); }), "");
  EXPECT_EQ(scalar("SELECT PROD_SLC FROM G_PROD WHERE PROD_ID = 9"), "14.75");

  // A header whose total is NaN stores nothing.
  const std::string headers = scalar("SELECT COUNT(*) FROM G_PED");
  auto nanHeader = fixtures::uploadList(kHeaderColumns, {header("N1"), header("N2", "nan")});
  EXPECT_EQ(errorOf([&] { methods->PutPedido(nanHeader.get()); }), "'NAN' is not a valid floating point value");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM G_PED"), headers);
  // A total sent as text, and the order number of the items, pass only as plain
  // decimals (the engine itself would read "0x10" as 16).
  auto textTotal = kHeaderColumns;
  textTotal[8].type = dtWideString;
  auto hexHeader = fixtures::uploadList(textTotal, {header("H1"), header("H2", "0x10")});
  EXPECT_EQ(errorOf([&] { methods->PutPedido(hexHeader.get()); }), "'0x10' is not a valid floating point value");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM G_PED"), headers);
  auto plainHeader = fixtures::uploadList(textTotal, {header("H3", "12.5")});
  EXPECT_EQ(errorOf([&] { methods->PutPedido(plainHeader.get()); }), "");
  const std::string itemsNow = scalar("SELECT COUNT(*) FROM TBPREVENDA");
  auto hexOrder = fixtures::uploadList(kItemColumns, {item("1", "1")});
  EXPECT_EQ(errorOf([&] { methods->PutItens(hexOrder.get(), "0x10"); }), "'0x10' is not a valid integer value");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TBPREVENDA"), itemsNow);
}

// An upload of more rows than max_upload_rows is refused before anything is
// bound; a missing field is named before the statement's arrays are sized.
TEST_F(UploadIntegrity, OversizedUploadsAreRefusedBeforeBinding) {
  settings.maxUploadRows = 3;
  connect();
  const std::string headers = scalar("SELECT COUNT(*) FROM G_PED");
  auto four = fixtures::uploadList(kHeaderColumns, {header("A"), header("B"), header("C"), header("D")});
  EXPECT_EQ(errorOf([&] { methods->PutPedido(four.get()); }),
            "Upload of 4 rows refused: at most 3 rows are taken at once");
  auto noTotal = kHeaderColumns;
  noTotal.erase(noTotal.begin() + 8);
  std::vector<UploadRow> rows = {header("A"), header("B")};
  for (auto& r : rows) r.erase(r.begin() + 8);
  auto missing = fixtures::uploadList(noTotal, rows);
  EXPECT_EQ(errorOf([&] { methods->PutPedido(missing.get()); }), "memAuxiliar: Field 'PED_TPEDIDO' not found");
  auto three = fixtures::uploadList(kHeaderColumns, {header("A"), header("B"), header("C")});
  EXPECT_EQ(errorOf([&] { methods->PutPedido(three.get()); }), "");
  EXPECT_EQ(std::stoi(scalar("SELECT COUNT(*) FROM G_PED")), std::stoi(headers) + 3);
}

// Uploads keep committing on a product while its acknowledgements run: each
// acknowledgement loses races and runs again until it is through.
TEST_F(UploadIntegrity, AcknowledgementsOutlastABusyWriter) {
  connect();
  Erp erp(settings);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      try {
        erp.lock("1");
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        erp.commit();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } catch (const DbError&) {
        erp.rollback();  // the writer lost a race to an acknowledgement: it writes again
      }
    }
  });
  std::mutex errorsMutex;
  std::vector<std::string> errors;
  std::vector<std::thread> acks;
  for (int t = 0; t < 3; ++t)
    acks.emplace_back([&] {
      TServerMethods1 session(dm.get());
      for (int i = 0; i < 8; ++i)
        if (std::string e = errorOf([&] { session.PutProdutos("1"); }); !e.empty()) {
          std::lock_guard lock(errorsMutex);
          errors.push_back(std::move(e));
        }
    });
  for (auto& t : acks) t.join();
  stop = true;
  writer.join();
  EXPECT_TRUE(errors.empty()) << errors.size() << " failed, the first: " << errors.front();
}

// Uploads waiting for rows the ERP holds give up after the lock time-out with a
// clear message and nothing stored; they never take every attachment, so
// downloads answer meanwhile.
TEST_F(UploadIntegrity, LockWaitsAreBoundedAndDownloadsKeepAnswering) {
  settings.dbLockTimeoutS = 3;
  connect(4);
  const std::string items = scalar("SELECT COUNT(*) FROM TBPREVENDA");
  Erp erp(settings);
  erp.lock("1, 2, 3, 9");
  const std::string products[] = {"1", "2", "3", "9"};
  std::atomic<int> finished{0};
  std::vector<std::string> errors(4);
  std::vector<std::thread> uploads;
  for (int u = 0; u < 4; ++u) {
    uploads.emplace_back([&, u] {
      TServerMethods1 session(dm.get());
      errors[size_t(u)] = errorOf([&] {
        auto list = fixtures::uploadList(kItemColumns, {item(products[u], "1")});
        session.PutItens(list.get(), "1006");
      });
      ++finished;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all four wait
  auto list = methods->GetProdutos("", DateTime{});
  const int finishedWhenAnswered = finished.load();
  EXPECT_TRUE(list != nullptr);
  EXPECT_EQ(finishedWhenAnswered, 0) << "the download waited for the uploads";
  for (auto& t : uploads) t.join();
  erp.rollback();
  for (const auto& e : errors) {
    EXPECT_EQ(e.rfind("Gave up after waiting 3 s for a row that another transaction holds; nothing was stored.", 0), 0u)
        << e;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TBPREVENDA"), items);
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 1"), "3");
}

// An acknowledgement that meets an upload's reservation of the same product
// committing at the same moment runs again and succeeds.
TEST_F(UploadIntegrity, AcknowledgementsSurviveAConcurrentCommit) {
  connect();
  Erp erp(settings);
  erp.lock("1");
  std::string error = "not run";
  std::thread ack([&] { error = errorOf([&] { methods->PutProdutos("1"); }); });
  // A plain UPDATE that meets a held row leaves no trace in the engine's monitoring
  // tables (no running statement, no record conflict counted), so this one pause
  // stays: if the machine is slow the acknowledgement runs after the commit and the
  // test checks less, but never fails wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  erp.commit();
  ack.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(scalar("SELECT PROD_UPDATE || CAST(PROD_ESTOQ AS INTEGER) FROM G_PROD WHERE PROD_ID = 1"), "N20");
}

// The ERP draws order numbers as fast as it can while uploads run: every number
// answered is the one of the header that upload stored.
TEST_F(UploadIntegrity, AnsweredOrderNumbersAreTheUploadersOwn) {
  connect();
  Erp erp(settings);
  std::atomic<bool> stop{false};
  std::thread erpInserts([&] {
    Lease l = erp.dm().lease();
    l->fQRY_SQL.setSql("INSERT INTO G_PED (PED_IDMOVEL, PED_STATUS) VALUES ('ERP', 'ABERTO')");
    while (!stop) l->fQRY_SQL.execute();
  });
  std::vector<std::thread> uploads;
  std::vector<std::pair<std::string, int32_t>> answered(30);
  for (int t = 0; t < 3; ++t) {
    uploads.emplace_back([&, t] {
      TServerMethods1 session(dm.get());
      for (int u = 0; u < 10; ++u) {
        const std::string id = "U" + std::to_string(t) + "_" + std::to_string(u);
        auto list = fixtures::uploadList(kHeaderColumns, {header(id + "a"), header(id)});
        answered[size_t(t * 10 + u)] = {id, session.PutPedido(list.get())};
      }
    });
  }
  for (auto& t : uploads) t.join();
  stop = true;
  erpInserts.join();
  EXPECT_GT(std::stoi(scalar("SELECT COUNT(*) FROM G_PED WHERE PED_IDMOVEL = 'ERP'")), 0);
  for (const auto& [id, number] : answered)
    EXPECT_EQ(scalar("SELECT PED_IDMOVEL FROM G_PED WHERE PED_NR = " + std::to_string(number)), id);
}

// Two server instances (two modules, separate attachments through a Firebird
// server over TCP) upload crossing product sets while the ERP writes the same
// products: every upload completes and every sum is exact.
TEST_F(UploadIntegrity, TwoInstancesUploadingCrossingProductsStayExact) {
  testsupport::FirebirdServer server;
  server.adopt(db);
  settings.dbPassword = server.password();
  settings.dbPoolSize = 3;
  TDM a(settings), b(settings);
  a.rebuildParams(server.server());
  b.rebuildParams(server.server());
  Erp erp(settings, server.server());
  const int perThread = 15;
  // Crossing orders: one instance lists the products up, the other down.
  // The second spells the keys as a client may ("+9" and "03" are products 9 and 3):
  // they are locked in the same order as their plain spellings.
  const std::vector<std::string> up = {"1", "2", "3", "9"}, down = {"+9", "03", "2", "0001"};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      TDM& dm = t % 2 ? b : a;
      const auto& products = t % 2 ? down : up;
      MemTable mem;
      for (int u = 0; u < perThread; ++u) {
        std::vector<UploadRow> rows;
        for (const auto& p : products) rows.push_back(item(p, "1"));
        auto list = fixtures::uploadList(kItemColumns, rows);
        try {
          intake::PutItens(dm, mem, list.get(), std::to_string(5000 + 100 * t + u), "unit");
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      }
    });
  }
  // The ERP changes the stock on hand of the same products meanwhile, in its own order.
  std::thread erpWrites([&] {
    for (int k = 0; k < 10; ++k) {
      try {
        erp.lock("9, 1");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        erp.commit();
      } catch (const DbError&) {
        erp.rollback();  // lost a race with an upload: the ERP's change is simply not made
      }
    }
  });
  for (auto& t : threads) t.join();
  erpWrites.join();
  EXPECT_EQ(failures.load(), 0);
  Lease l = a.lease();
  l->fQRY_SQL.setSql(
      "SELECT LIST(PROD_ID || ':' || CAST(PROD_SLC AS INTEGER) || ':' || CAST(PROD_ESTOQ - PROD_SLC - PROD_DISP AS "
      "INTEGER)) FROM (SELECT * FROM G_PROD WHERE PROD_ID IN (1, 2, 3, 9) ORDER BY PROD_ID)");
  l->fQRY_SQL.open();
  const int n = 4 * perThread;
  // Reserved: what was there (3, 0, 12, NULL) plus one per upload; available: on hand minus reserved.
  EXPECT_EQ(l->fQRY_SQL.asString(0), "1:" + std::to_string(3 + n) + ":0,2:" + std::to_string(n) + ":0,3:" +
                                         std::to_string(12 + n) + ":0,9:" + std::to_string(n) + ":0");
  l->fQRY_SQL.setSql("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA BETWEEN 5000 AND 5399");
  l->fQRY_SQL.open();
  EXPECT_EQ(l->fQRY_SQL.asInt(0), 4 * n);
}

// ---------------------------------------------------------------------------
// Phones send a call again when its answer was lost after the server committed.

// The same header again answers the order already stored and stores nothing; any
// difference in what identifies an order makes a new one.
TEST_F(UploadIntegrity, AResentHeaderAnswersTheStoredOrder) {
  connect();
  const auto put = [&](const UploadRow& row) { return methods->PutPedido(fixtures::uploadList(kHeaderColumns, {row}).get()); };
  const auto stored = [&](const std::string& id) {
    return scalar("SELECT COUNT(*) FROM G_PED WHERE PED_IDMOVEL = '" + id + "'");
  };
  const int32_t first = put(header("R1"));
  EXPECT_EQ(put(header("R1")), first);
  EXPECT_EQ(stored("R1"), "1");

  UploadRow otherRep = header("R1");
  otherRep[2] = "2";
  UploadRow otherClient = header("R1");
  otherClient[1] = "3";
  UploadRow nullTotal = header("R1");
  nullTotal[8] = std::nullopt;
  const struct {
    const char* what;
    UploadRow row;
  } newOrders[] = {
      {"edited total", header("R1", "11")},
      {"edited notes", header("R1", "10", "other notes")},
      {"another representative", otherRep},
      {"another client", otherClient},
      {"no total", nullTotal},
  };
  std::vector<int32_t> numbers{first};
  for (const auto& c : newOrders) {
    const int32_t n = put(c.row);
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), n), 0) << c.what;
    EXPECT_EQ(put(c.row), n) << c.what << ": its own re-send";
    numbers.push_back(n);
  }
  EXPECT_EQ(stored("R1"), std::to_string(numbers.size()));

  // Without a device identifier nothing tells a re-send: each call is an order.
  put(header(""));
  put(header(""));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM G_PED WHERE PED_IDMOVEL = ''"), "2");
  // An order entered before yesterday is not the one a phone is re-sending.
  {
    Lease l = dm->lease();
    l->fQRY_SQL.setSql("UPDATE G_PED SET PED_ENTRADA = CURRENT_DATE - 2 WHERE PED_NR = " + std::to_string(first));
    l->fQRY_SQL.execute();
  }
  EXPECT_NE(put(header("R1")), first);
  // Notes too long for a message field travel as a blob and are compared whole.
  const std::string longNotes(20000, 'n');
  const int32_t longOne = put(header("R3", "10", longNotes));
  EXPECT_EQ(put(header("R3", "10", longNotes)), longOne);
  EXPECT_NE(put(header("R3", "10", longNotes + "x")), longOne);
  // Two equal rows of one upload are two orders; their re-send finds both.
  auto twice = fixtures::uploadList(kHeaderColumns, {header("R2"), header("R2")});
  const int32_t last = methods->PutPedido(twice.get());
  EXPECT_EQ(methods->PutPedido(twice.get()), last);
  EXPECT_EQ(stored("R2"), "2");
}

// The same items again under the same order store nothing and reserve nothing;
// items sent in a second call, or an upload with any new item, are stored.
TEST_F(UploadIntegrity, AResentItemUploadStoresAndReservesNothing) {
  connect();
  const std::string order = std::to_string(methods->PutPedido(fixtures::uploadList(kHeaderColumns, {header("I1")}).get()));
  const auto put = [&](const std::vector<UploadRow>& rows) {
    return methods->PutItens(fixtures::uploadList(kItemColumns, rows).get(), order);
  };
  const auto items = [&] { return scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = " + order); };
  const std::string before = stock();

  EXPECT_FALSE(put({item("1", "2"), item("2", "3"), item("1", "2")}));
  const std::string once = stock();
  EXPECT_NE(once, before);
  EXPECT_FALSE(put({item("1", "2"), item("2", "3"), item("1", "2")}));
  EXPECT_EQ(items(), "3");
  EXPECT_EQ(stock(), once);
  // A re-send in another order of rows, or of a part (a quantity that the column
  // stores as the same value counts as the same), is recognised as well.
  EXPECT_FALSE(put({item("2", "3"), item("1", "2.00001")}));
  EXPECT_EQ(items(), "3");
  EXPECT_EQ(stock(), once);

  // A second call with other items, then its re-send.
  EXPECT_FALSE(put({item("3", "1")}));
  EXPECT_FALSE(put({item("3", "1")}));
  EXPECT_EQ(items(), "4");
  // One new item makes the whole upload new: it is stored and reserved whole.
  EXPECT_FALSE(put({item("3", "1"), item("9", "1")}));
  EXPECT_EQ(items(), "6");
  // One more of an item than is stored is new too.
  EXPECT_FALSE(put({item("2", "3"), item("2", "3")}));
  EXPECT_EQ(items(), "8");
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) || '/' || CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 3"),
            "14/14");
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 2"), "9");

  // A price table with characters the column's character set lacks (it keeps '?'
  // for them) is compared as stored: its re-send is found, not stored and reserved
  // a second time.
  UploadRow foreign = item("3", "1");
  foreign[6] = "T\u6F22\u5B57";
  EXPECT_FALSE(put({foreign}));
  EXPECT_FALSE(put({foreign}));
  EXPECT_EQ(items(), "9");
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 3"), "15");
  EXPECT_EQ(scalar("SELECT ITEM_TABX FROM TBPREVENDA WHERE NPREVENDA = " + order + " AND ITEM_TABX STARTING WITH 'T?'"),
            "T??");
}

// A phone's second call arrives while the first still waits for a row: both run,
// one order is stored with its items once, and both answers agree.
TEST_F(UploadIntegrity, ResendsRacingEachOtherStoreOnce) {
  connect(4);
  Erp erp(settings);
  // The ERP holds the representative's row: both header calls wait behind it.
  erp.hold("SELECT ID FROM TBVENDEDORES WHERE ID = 1 WITH LOCK");
  int32_t numbers[2] = {0, 0};
  std::string errors[2];
  {
    std::vector<std::thread> calls;
    for (int c = 0; c < 2; ++c)
      calls.emplace_back([&, c] {
        TServerMethods1 session(dm.get());
        errors[c] = errorOf([&] {
          numbers[c] = session.PutPedido(fixtures::uploadList(kHeaderColumns, {header("RACE")}).get());
        });
      });
    EXPECT_TRUE(erp.waitForStatements("SELECT ID FROM TBVENDEDORES", 2));
    erp.rollback();
    for (auto& t : calls) t.join();
  }
  EXPECT_EQ(errors[0] + errors[1], "");
  EXPECT_EQ(numbers[0], numbers[1]);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM G_PED WHERE PED_IDMOVEL = 'RACE'"), "1");
  EXPECT_EQ(scalar("SELECT PED_NR FROM G_PED WHERE PED_IDMOVEL = 'RACE'"), std::to_string(numbers[0]));

  // The same for the items, behind the order's row.
  const std::string order = std::to_string(numbers[0]);
  erp.hold("SELECT PED_NR FROM G_PED WHERE PED_NR = " + order + " WITH LOCK");
  {
    std::vector<std::thread> calls;
    for (int c = 0; c < 2; ++c)
      calls.emplace_back([&, c] {
        TServerMethods1 session(dm.get());
        errors[c] = errorOf([&] {
          session.PutItens(fixtures::uploadList(kItemColumns, {item("1", "2"), item("9", "4")}).get(), order);
        });
      });
    EXPECT_TRUE(erp.waitForStatements("SELECT PED_NR FROM G_PED", 2));
    erp.rollback();
    for (auto& t : calls) t.join();
  }
  EXPECT_EQ(errors[0] + errors[1], "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = " + order), "2");
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 1"), "5");
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 9"), "4");
}

// Values bound to integer columns are plain integers, in any spelling of one; the
// engine's own readings ("0x10" as 16, "5.5" as 6, " 5" as 5, "1e3" as 1000) are
// refused with nothing stored, and product keys are locked in their plain form.
TEST_F(UploadIntegrity, IntegerColumnsTakePlainIntegersOnly) {
  connect();
  const std::string headers = scalar("SELECT COUNT(*) FROM G_PED");
  for (const char* client : {"0x10", "5.5", " 5", "5 ", "1e1", ""}) {
    UploadRow row = header("N1");
    row[1] = client;
    EXPECT_EQ(errorOf([&] { methods->PutPedido(fixtures::uploadList(kHeaderColumns, {header("N0"), row}).get()); }),
              std::string("'") + client + "' is not a valid integer value");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM G_PED"), headers);
  UploadRow signedClient = header("N2");
  signedClient[1] = "+016";
  const int32_t n = methods->PutPedido(fixtures::uploadList(kHeaderColumns, {signedClient}).get());
  EXPECT_EQ(scalar("SELECT PED_CCLI FROM G_PED WHERE PED_NR = " + std::to_string(n)), "16");

  const std::string items = scalar("SELECT COUNT(*) FROM TBPREVENDA");
  const std::string before = stock();
  const struct {
    const char* product;
    const char* order;
    const char* refused;
  } refused[] = {
      {"0x7D1", "1006", "0x7D1"}, {" 1", "1006", " 1"}, {"+1 ", "1006", "+1 "}, {"1.4", "1006", "1.4"},
      {"1", "1.5", "1.5"},        {"1", "1e3", "1e3"},  {"1", " 1006", " 1006"}, {"1", "", ""},
  };
  for (const auto& c : refused) {
    auto list = fixtures::uploadList(kItemColumns, {item("2", "1"), item(c.product, "1")});
    EXPECT_EQ(errorOf([&] { methods->PutItens(list.get(), c.order); }),
              std::string("'") + c.refused + "' is not a valid integer value")
        << c.product << " " << c.order;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TBPREVENDA"), items);
  EXPECT_EQ(stock(), before);
  // Signs and leading zeros name the same product and order.
  auto spelled = fixtures::uploadList(kItemColumns, {item("+1", "1"), item("0002", "1"), item("1", "1")});
  EXPECT_FALSE(methods->PutItens(spelled.get(), "+01006"));
  EXPECT_EQ(scalar("SELECT LIST(CODIGO) FROM (SELECT CODIGO FROM TBPREVENDA WHERE NPREVENDA = 1006 ORDER BY ID)"),
            "1,2,1");
  EXPECT_EQ(scalar("SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = 1"), "5");
  // The acknowledgements bind their ids by the same rule: "0x10" is not customer 16.
  EXPECT_EQ(errorOf([&] { methods->PutClientes("0x10"); }), "'0x10' is not a valid integer value");
}

// A quantity is reserved as the item row stores it (rounded to the column's
// scale); a value the column cannot hold is refused with nothing stored.
TEST_F(UploadIntegrity, ReservationsAreWhatTheItemRowsStore) {
  connect();
  auto asText = kItemColumns;
  asText[1].type = dtWideString;  // ITE_VUNIT
  asText[2].type = dtWideString;  // ITE_QTD
  auto list = fixtures::uploadList(asText, {item("2", "0.00004"), item("2", "2.00005"), item("4", "0.00005")});
  EXPECT_FALSE(methods->PutItens(list.get(), "1006"));
  EXPECT_EQ(scalar("SELECT LIST(QTDE) FROM (SELECT QTDE FROM TBPREVENDA WHERE NPREVENDA = 1006 ORDER BY ID)"),
            "0.0000,2.0001,0.0001");
  EXPECT_EQ(scalar("SELECT PROD_SLC || '/' || PROD_DISP FROM G_PROD WHERE PROD_ID = 2"),
            "2.000100000000000/97.99990000000000");
  EXPECT_EQ(scalar("SELECT PROD_SLC FROM G_PROD WHERE PROD_ID = 4"), "0.0001");

  const std::string items = scalar("SELECT COUNT(*) FROM TBPREVENDA");
  const std::string before = stock();
  UploadRow bigPrice = item("2", "1");
  bigPrice[1] = "1e11";
  const struct {
    UploadRow row;
    std::string message;
  } refused[] = {
      {item("2", "9e14"), "'9e14' does not fit TBPREVENDA.QTDE (11 digits before the point, 4 after)"},
      {item("2", "-922337203685477.5808"),
       "'-922337203685477.5808' does not fit TBPREVENDA.QTDE (11 digits before the point, 4 after)"},
      {item("2", "99999999999.99995"),
       "'99999999999.99995' does not fit TBPREVENDA.QTDE (11 digits before the point, 4 after)"},
      {bigPrice, "'1e11' does not fit TBPREVENDA.VALOR (11 digits before the point, 4 after)"},
  };
  for (const auto& c : refused) {
    auto bad = fixtures::uploadList(asText, {item("1", "1"), c.row});
    EXPECT_EQ(errorOf([&] { methods->PutItens(bad.get(), "1006"); }), c.message);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TBPREVENDA"), items);
  EXPECT_EQ(stock(), before);
  // The largest value the column holds is taken.
  auto largest = fixtures::uploadList(asText, {item("5", "99999999999.9999")});
  EXPECT_FALSE(methods->PutItens(largest.get(), "1007"));
  EXPECT_EQ(scalar("SELECT QTDE FROM TBPREVENDA WHERE NPREVENDA = 1007"), "99999999999.9999");

  // The header's total likewise (NUMERIC(15,2)).
  auto textTotal = kHeaderColumns;
  textTotal[8].type = dtWideString;
  const std::string headers = scalar("SELECT COUNT(*) FROM G_PED");
  EXPECT_EQ(errorOf([&] { methods->PutPedido(fixtures::uploadList(textTotal, {header("T1", "1e13")}).get()); }),
            "'1e13' does not fit G_PED.PED_TOTAL (13 digits before the point, 2 after)");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM G_PED"), headers);
  const int32_t n = methods->PutPedido(fixtures::uploadList(textTotal, {header("T2", "10.005")}).get());
  EXPECT_EQ(scalar("SELECT PED_TOTAL FROM G_PED WHERE PED_NR = " + std::to_string(n)), "10.01");
}

// An upload with a product key the product column cannot hold fails before it
// locks any product: it never holds one row while it waits for another, so it
// cannot stall (or deadlock with) the uploads that need the rows it would take.
TEST_F(UploadIntegrity, AKeyOutOfRangeFailsBeforeAnyProductIsLocked) {
  settings.dbLockTimeoutS = 3;
  connect();
  Erp erp(settings);
  erp.lock("3");
  const auto reserved = [&](const char* product) {
    return scalar(std::string("SELECT CAST(PROD_SLC AS INTEGER) FROM G_PROD WHERE PROD_ID = ") + product);
  };
  const std::string three = reserved("3"), five = reserved("5");
  for (const char* key : {"3000000000", "-3000000000"}) {
    auto bad = fixtures::uploadList(kItemColumns, {item("5", "1"), item("3", "1"), item(key, "1")});
    const std::string error = errorOf([&] { methods->PutItens(bad.get(), "1006"); });
    EXPECT_NE(error.find("numeric value is out of range"), std::string::npos)
        << key << ": its own error, not a wait for product 3: " << error;
  }
  // Product 5 was never held: another upload takes it while the ERP still holds product 3.
  TServerMethods1 other(dm.get());
  EXPECT_EQ(errorOf([&] { other.PutItens(fixtures::uploadList(kItemColumns, {item("5", "1")}).get(), "1006"); }), "");
  erp.rollback();
  EXPECT_EQ(reserved("3"), three);
  EXPECT_EQ(reserved("5"), std::to_string(std::stoi(five) + 1));
}

// A header upload waiting for its representative's row, which the ERP holds (an
// operator editing the representative), gives up once, after about the lock
// time-out: the engine ends such a wait up to a second early, and that early end
// is not a lost race to wait a whole time-out for again.
TEST_F(UploadIntegrity, ALockWaitThatRunsOutEndsOnce) {
  connect();  // the default time-out of 10 s
  Erp erp(settings);
  erp.hold("UPDATE TBVENDEDORES SET EMAIL = 'x@y' WHERE ID = 1");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    const std::string error =
        errorOf([&] { methods->PutPedido(fixtures::uploadList(kHeaderColumns, {header("HELD")}).get()); });
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(error.rfind("Gave up after waiting 10 s for a row that another transaction holds", 0), 0u) << error;
    EXPECT_LT(waited, 15) << "attempt " << attempt;  // one wait of at most 10 s, with slack for a busy machine
  }
  erp.rollback();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM G_PED WHERE PED_IDMOVEL = 'HELD'"), "0");
}
