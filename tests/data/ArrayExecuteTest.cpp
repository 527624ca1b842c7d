// Array execution (Query::execute with an array size) runs its rows in blocks of
// many rows per statement. These tests hold it to the row-at-a-time execution it
// replaces: the same rows with the same converted values, and on a bad row the
// same error with the rows before it executed, inside and outside a transaction.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data/TDM.h"
#include "data/Transaction.h"
#include "support/TestSupport.h"
#include "support/ErrorOf.h"

using namespace vendas;
using testsupport::TempDir;

namespace {

class ArrayExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testsupport::makeDemoRoot(dir.path());
    const char* columns =
        "(ID INTEGER NOT NULL PRIMARY KEY, I INTEGER, S SMALLINT, BI BIGINT, N NUMERIC(15,2), N4 NUMERIC(4,2), "
        "D DOUBLE PRECISION, F FLOAT, C CHAR(3) CHARACTER SET WIN1252, V VARCHAR(6) CHARACTER SET WIN1252, "
        "U VARCHAR(4) CHARACTER SET UTF8, DT DATE, TS TIMESTAMP, B BOOLEAN, M BLOB SUB_TYPE TEXT CHARACTER SET WIN1252)";
    testsupport::isql(db, std::string("CREATE TABLE BATCHED ") + columns + ";\nCREATE TABLE SINGLE " + columns +
                              ";\nCOMMIT;\n");
    dm = std::make_unique<TDM>(testsupport::settingsFor(dir.path(), 1));
    dm->rebuildParams("");
    dm->connect();
  }

  static std::string insertInto(const std::string& table) {
    return "INSERT INTO " + table +
           " (ID, I, S, BI, N, N4, D, F, C, V, U, DT, TS, B, M) VALUES (:ID, :I, :S, :BI, :N, :N4, :D, :F, :C, :V, "
           ":U, :DT, :TS, :B, :M)";
  }

  // Binds the 15 values of row r (as text, numbers, dates... of every kind the
  // intakes bind), some of them converted by the database.
  static void bindRow(Query& q, int r, int element) {
    const auto text = [](const std::string& s) { return Value::text(s); };
    q.bindAt(0, Value::integer(r + 1), element);
    q.bindAt(1, r % 3 == 0 ? text("+0" + std::to_string(r)) : r % 3 == 1 ? text("-" + std::to_string(r))
                                                                          : Value::real(r + 0.49),
             element);
    q.bindAt(2, r % 5 == 0 ? Value::null() : Value::integer(r % 300), element);
    q.bindAt(3, text(std::to_string(int64_t(r) * 1000000007LL)), element);
    q.bindAt(4, r % 2 ? Value::real(r / 7.0) : text(std::to_string(r) + ".005"), element);
    q.bindAt(5, Value::real((r % 99) / 3.0), element);
    q.bindAt(6, r % 4 ? text("1e" + std::to_string(r % 30)) : Value::real(r * 0.1), element);
    q.bindAt(7, Value::real(r * 1.1), element);
    q.bindAt(8, text(r % 2 ? "çã" : "x"), element);
    q.bindAt(9, r % 7 == 0 ? Value::integer(r) : text("ação" + std::to_string(r % 10)), element);
    q.bindAt(10, text(r % 2 ? "€uro" : "ñ"), element);
    q.bindAt(11, r % 2 ? Value::date(Date{2024, 1 + r % 12, 1 + r % 28}) : text("2024-02-29"), element);
    q.bindAt(12, Value::timestamp(DateTime{Date{2023, 12, 31}, r % 24, r % 60, r % 60, r % 10000}), element);
    q.bindAt(13, r % 3 ? Value::boolean(r % 2 == 0) : Value::null(), element);
    q.bindAt(14, r % 6 ? text("memo " + std::to_string(r) + " é") : Value::null(), element);
  }

  // Every row of a table as text, in key order.
  std::vector<std::string> rows(Slot& slot, const std::string& table) {
    Query& q = slot.fQRY_PRO;
    q.setSql("SELECT * FROM " + table + " ORDER BY ID");
    q.open();
    std::vector<std::string> out;
    for (; !q.eof(); q.next()) {
      std::string line;
      for (int c = 0; c < q.columnCount(); ++c) line += (q.isNull(q.columns()[size_t(c)].name) ? "<null>" : q.asString(c)) + "|";
      out.push_back(line);
    }
    q.close();
    return out;
  }

  std::string count(Slot& slot, const std::string& table) {
    Query& q = slot.fQRY_PRO;
    q.setSql("SELECT COUNT(*) FROM " + table);
    q.open();
    std::string n = q.asString(0);
    q.close();
    return n;
  }

  static std::string errorOf(const std::function<void()>& work) { return testsupport::errorOf(work); }

  TempDir dir;
  std::string db;
  std::unique_ptr<TDM> dm;
};

TEST_F(ArrayExecute, StoresWhatRowAtATimeExecutionStores) {
  Lease lease = dm->lease();
  const int n = 257;  // several blocks, the last one short
  Query& q = lease->fQRY_SQL;
  q.setSql(insertInto("BATCHED"));
  q.setArraySize(n);
  for (int r = 0; r < n; ++r) bindRow(q, r, r);
  q.execute(n);
  q.setSql(insertInto("SINGLE"));
  for (int r = 0; r < n; ++r) {
    bindRow(q, r, 0);
    q.execute();
  }
  const auto batched = rows(*lease, "BATCHED"), single = rows(*lease, "SINGLE");
  ASSERT_EQ(batched.size(), size_t(n));
  EXPECT_EQ(batched, single);
  EXPECT_NE(batched[1].find("|-1|"), std::string::npos) << "\"-1\" in the integer column: " << batched[1];
  EXPECT_NE(batched[0].find("|0.01|"), std::string::npos) << "\"0.005\" rounded to NUMERIC(15,2): " << batched[0];
}

// A text bound to a numeric parameter passes the number rule: an integer column
// takes a plain integer, and the engine's other readings of a text ("0x10" as 16,
// " 5" as 5, "5.5" as 6) never reach it. The rule checks every row before any runs.
TEST_F(ArrayExecute, TextsForNumericColumnsFollowTheNumberRule) {
  Lease lease = dm->lease();
  Query& q = lease->fQRY_SQL;
  const struct {
    int column;
    const char* text;
    const char* message;  // "" when taken
  } cases[] = {
      {1, "0x10", "'0x10' is not a valid integer value"},
      {1, " 5", "' 5' is not a valid integer value"},
      {1, "5.5", "'5.5' is not a valid integer value"},
      {1, "1e3", "'1e3' is not a valid integer value"},
      {3, "", "'' is not a valid integer value"},
      {4, "0x10", "'0x10' is not a valid floating point value"},
      {6, "Infinity", "'Infinity' is not a valid floating point value"},
      {1, "+0016", ""},
      {4, "1e3", ""},
  };
  for (const auto& c : cases) {
    q.setSql(insertInto("BATCHED"));
    q.setArraySize(3);
    for (int r = 0; r < 3; ++r) bindRow(q, 1000 + r, r);
    q.bindAt(c.column, Value::text(c.text), 2);
    EXPECT_EQ(errorOf([&] { q.execute(3); }), c.message) << c.text;
    EXPECT_EQ(count(*lease, "BATCHED"), *c.message ? "0" : "3") << c.text;
    q.setSql("DELETE FROM BATCHED");
    q.execute();
  }
}

TEST_F(ArrayExecute, ABadRowFailsLikeItDoesAlone) {
  // Each case: a value that the database refuses at row 150 of 200.
  struct Case {
    int column;
    Value value;
  };
  const std::vector<Case> cases = {
      {4, Value::real(1e17)},       // too large for NUMERIC(15,2)
      {9, Value::text("toolong")},  // longer than VARCHAR(6)
      {0, Value::integer(3)},       // a key already stored by row 2
  };
  for (const Case& c : cases) {
    Lease lease = dm->lease();
    Query& q = lease->fQRY_SQL;
    // Alone (after the row whose key it repeats): the row's own error.
    q.setSql(insertInto("BATCHED"));
    bindRow(q, 2, 0);
    q.execute();
    bindRow(q, 149, 0);
    q.bindAt(c.column, c.value, 0);
    const std::string alone = errorOf([&] { q.execute(); });
    ASSERT_FALSE(alone.empty());
    q.setSql("DELETE FROM BATCHED");
    q.execute();

    // In a transaction: the same error, with rows 1 to 149 stored before it.
    {
      Transaction tx(*lease);
      q.setSql(insertInto("BATCHED"));
      q.setArraySize(200);
      for (int r = 0; r < 200; ++r) bindRow(q, r, r);
      q.bindAt(c.column, c.value, 149);
      EXPECT_EQ(errorOf([&] { q.execute(200); }), alone);
      EXPECT_EQ(count(*lease, "BATCHED"), "149");
    }
    // Without one (each statement commits on its own): nothing stored.
    q.setSql(insertInto("BATCHED"));
    q.setArraySize(200);
    for (int r = 0; r < 200; ++r) bindRow(q, r, r);
    q.bindAt(c.column, c.value, 149);
    EXPECT_EQ(errorOf([&] { q.execute(200); }), alone);
    EXPECT_EQ(count(*lease, "BATCHED"), "0");
  }
}

}  // namespace
