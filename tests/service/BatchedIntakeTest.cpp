// The item intake reserves the stock of all items of an upload in one statement.
// It must leave what the item-by-item reservation leaves: every item read after
// the previous one wrote, product keys in their plain form ("01" and "+1" are product 1),
// and stock columns of other numeric types handled by the item-by-item path.
#include <gtest/gtest.h>

#include "data/SwitchFile.h"
#include "data/TDM.h"
#include "data/WriteDeadline.h"
#include "service/TServerMethods1.h"
#include "support/TestSupport.h"
#include "service/wire/UploadFixture.h"

using namespace vendas;
using fixtures::UploadColumn;
using fixtures::UploadRow;
using image::dtDouble;
using image::dtWideString;

namespace {

using fixtures::kItemColumns;

UploadRow item(const std::string& product, const std::string& qty) {
  return {product, "2.5", qty, "5", "N", "0", "TAB1", "2.5"};
}

class BatchedIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testsupport::makeDemoRoot(dir.path());
    switchfile::setCliVendedor("");
  }
  void connect() {
    dm = std::make_unique<TDM>(testsupport::settingsFor(dir.path(), 2));
    dm->rebuildParams("");
    dm->connect();
    methods = std::make_unique<TServerMethods1>(dm.get());
  }

  std::string scalar(const std::string& sql) {
    Lease l = dm->lease();
    l->fQRY_SQL.setSql(sql);
    l->fQRY_SQL.open();
    return l->fQRY_SQL.eof() ? "<no row>" : l->fQRY_SQL.asString(0);
  }

  testsupport::TempDir dir;
  std::string db;
  std::unique_ptr<TDM> dm;
  // The session's server-method instance, on the test's module (made with it).
  std::unique_ptr<TServerMethods1> methods = std::make_unique<TServerMethods1>(nullptr);
};

TEST_F(BatchedIntake, EachItemStartsFromWhatTheOneBeforeWrote) {
  connect();
  // Product 1 (10 on hand, 3 reserved) named four ways, then product 2 (100, 0).
  auto list = fixtures::uploadList(kItemColumns, {item("1", "2"), item("01", "3"), item("2", "7"),
                                                  item("+0001", "0.25"), item("+1", "1")});
  EXPECT_FALSE(methods->PutItens(list.get(), "1006"));
  EXPECT_EQ(scalar("SELECT PROD_SLC || '/' || PROD_DISP FROM G_PROD WHERE PROD_ID = 1"),
            "9.250000000000000/0.7500000000000000");
  EXPECT_EQ(scalar("SELECT PROD_SLC || '/' || PROD_DISP FROM G_PROD WHERE PROD_ID = 2"),
            "7.000000000000000/93.00000000000000");
  EXPECT_EQ(scalar("SELECT LIST(CODIGO, ',') FROM (SELECT CODIGO FROM TBPREVENDA WHERE NPREVENDA = 1006 ORDER BY ID)"),
            "1,1,2,1,1");
}

TEST_F(BatchedIntake, ScaledStockColumnsAreReservedItemByItem) {
  // Stock kept as NUMERIC: read as doubles the client way (value x 10^scale).
  testsupport::isql(db, R"(
    DROP TABLE G_PROD;
    COMMIT;
    CREATE TABLE G_PROD (PROD_ID INTEGER NOT NULL PRIMARY KEY, PROD_ESTOQ NUMERIC(15,3), PROD_SLC NUMERIC(15,3),
                         PROD_DISP NUMERIC(15,3), PROD_UPDATE CHAR(1), PROD_DTUPDATE TIMESTAMP);
    COMMIT;
    INSERT INTO G_PROD (PROD_ID, PROD_ESTOQ, PROD_SLC, PROD_DISP) VALUES (1, 10.5, 0.1, 10.4);
    COMMIT;
  )");
  connect();
  auto list = fixtures::uploadList(kItemColumns, {item("1", "0.2"), item("1", "0.0005")});
  EXPECT_FALSE(methods->PutItens(list.get(), "1006"));
  // 0.1 + 0.2 -> 0.300 and 10.5 - 0.3 -> 10.200; then 0.3 + 0.0005 -> 0.301 and 10.5 - 0.3005 -> 10.200.
  EXPECT_EQ(scalar("SELECT PROD_SLC || '/' || PROD_DISP FROM G_PROD WHERE PROD_ID = 1"), "0.301/10.200");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM TBPREVENDA WHERE NPREVENDA = 1006"), "2");
}

}  // namespace
