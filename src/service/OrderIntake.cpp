#include "service/OrderIntake.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "data/TDM.h"

namespace vendas::intake {

const char* const kInsertPedido =
    "INSERT INTO G_PED (PED_ENTRADA     , PED_CCLI       ,PED_CVEN        , PED_CTRA       ,PED_CCBR        , "
    "PED_TABELA     ,PED_AGENTE      , PED_AGENTETXT  ,PED_PRAZO       , PED_MEDIAPZ    ,PED_STATUS      , "
    "PED_TABELATXT  ,PED_DIGITADOR   , PED_TOTAL      ,PED_IDMOVEL     , PED_DTENT      ,PED_OBSI        , "
    "PED_ITEM       )VALUES (                          :PED_ENTRADA    , :PED_CCLI      ,:PED_CVEN       , "
    ":PED_CTRA      ,:PED_CCBR       , :PED_TABELA    ,:PED_AGENTE     , :PED_AGENTETXT ,:PED_PRAZO      , "
    ":PED_MEDIAPZ   ,:PED_STATUS     , :PED_TABELATXT ,:PED_DIGITADOR  , :PED_TOTAL     ,:PED_IDMOVEL    , "
    ":PED_DTENT     ,:PED_OBSI       , :PED_ITEM      )";
const char* const kInsertItem =
    "INSERT INTO TBPREVENDA (     NPREVENDA     , CODIGO     , VALOR     , QTDE       , TOTALITEM       , "
    "ITEM_PROM      , ITEM_STATUS    , ITEM_CUSTO     , DESCONTO  , ITEM_TABX      , ITEM_VTAB      )  VALUES   "
    "(      :ITEM_NRPED     , :ITEM_CPROD     , :ITEM_PRECO     , :ITEM_QTD       , :ITEM_SUB       , "
    ":ITEM_PROM      , :ITEM_STATUS    , :ITEM_CUSTO     , :ITEM_DESCONTO  , :ITEM_TABX      , :ITEM_VTAB      ) ";
// The stock row is read with a row lock, so no other writer can change it between
// this read and the update that follows in the same transaction.
const char* const kSelectStock = "SELECT PROD_ESTOQ,PROD_SLC FROM G_PROD WHERE PROD_ID=:IDPRO WITH LOCK";
const char* const kUpdateStock = "UPDATE G_PROD SET PROD_SLC=:SLC,PROD_DISP=:DISP WHERE PROD_ID=:IDPRO";

int32_t PriceTableIndex(const std::string& code) {
  if (code == "TAB1") return 0;
  if (code == "TAB2") return 1;
  if (code == "TAB3") return 2;
  return 0;
}

std::string PriceTableName(const std::string& code) {
  if (code == "TAB1") return "TABELA1";
  if (code == "TAB2") return "TABELA2";
  if (code == "TAB3") return "TABELA3";
  return "TABELA1";
}

namespace {

// Intakes of this server that read the order number take this lock from their
// insert until the number has been read, so the number answered is their own.
std::mutex gOrderNumberMutex;

// Reservations of one product never run at the same time in this server: an upload
// takes its products one at a time in sorted order (so two uploads cannot deadlock)
// and holds them for the whole of its unit of work. Uploads without a product in
// common run side by side.
class ProductLocks {
 public:
  // Takes every key of `sortedKeys` (sorted, without repeats), waiting while another
  // upload holds one.
  void lock(const std::vector<std::string>& sortedKeys) {
    std::unique_lock lock(mutex_);
    for (const std::string& key : sortedKeys) {
      released_.wait(lock, [&] { return held_.count(key) == 0; });
      held_.insert(key);
    }
  }
  void unlock(const std::vector<std::string>& keys) {
    {
      std::lock_guard lock(mutex_);
      for (const std::string& key : keys) held_.erase(key);
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;
};
ProductLocks gProductLocks;

// Holds the products of one upload until it goes out of scope.
class HeldProducts {
 public:
  explicit HeldProducts(std::vector<std::string> sortedKeys) : keys_(std::move(sortedKeys)) {
    gProductLocks.lock(keys_);
  }
  ~HeldProducts() { gProductLocks.unlock(keys_); }
  HeldProducts(const HeldProducts&) = delete;
  HeldProducts& operator=(const HeldProducts&) = delete;

 private:
  std::vector<std::string> keys_;
};

[[noreturn]] void assertionFailure(const std::string& unitPath, int line) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s (%s, line %d)", "Assertion failure", unitPath.c_str(), line);
  throw std::runtime_error(buf);
}

// The fields of one upload row, looked up by name ignoring case.
class UploadRow {
 public:
  UploadRow(const MemTable& table, size_t row) : table_(table), row_(row) {}

  // The field's value as text; null gives "". Throws for a missing field.
  std::string text(const char* field) const {
    const auto& v = value(field);
    return v ? v->text : std::string();
  }
  // The field's value as a double; null gives 0. Throws for a missing field or a non-number.
  double number(const char* field) const {
    const auto& v = value(field);
    if (!v) return 0;
    if (v->isNumber) return v->number;
    size_t used = 0;
    double d = 0;
    try {
      d = std::stod(v->text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != v->text.size()) throw std::runtime_error("'" + v->text + "' is not a valid floating point value");
    return d;
  }
  // The field's value with its own type: a number stays a number; null gives NULL.
  Value typed(const char* field) const {
    const auto& v = value(field);
    if (!v) return Value::null();
    if (v->isNumber) return Value::real(v->number);
    return Value::text(v->text);
  }

 private:
  std::optional<MemValue> value(const char* field) const {
    int i = table_.fieldIndex(field);
    if (i < 0) throw std::runtime_error(std::string("memAuxiliar: Field '") + field + "' not found");
    return table_.rows[row_][size_t(i)];
  }
  const MemTable& table_;
  size_t row_;
};

// Copies the one dataset of an upload into memAuxiliar.
void fillMemAuxiliar(MemTable& memAuxiliar, TFDJSONDataSets* list, const std::string& unitPath, int line) {
  if (TFDJSONDataSetsReader::GetListCount(list) != 1) assertionFailure(unitPath, line);
  memAuxiliar = TFDJSONDataSetsReader::GetListValue(list, 0);
}

bool isRetryable(const DbError& e) {
  // An update conflict or deadlock with another writer of the same rows (the ERP):
  // the other writer has finished, so the unit of work can run again on what it
  // committed. A lock time-out is not retried: the row was held for the whole wait.
  return e.sqlCode() == -913;
}

// Runs one unit of work, again when it lost a lock conflict with another writer.
template <typename Work>
auto withRetry(Work&& work) {
  for (int attempt = 1;; ++attempt) {
    try {
      return work();
    } catch (const DbError& e) {
      if (attempt >= 3 || !isRetryable(e)) throw;
    }
  }
}

Date today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string todayText(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d.day, d.month, d.year);
  return buf;
}

}  // namespace

int32_t PutPedido(TDM& dm, MemTable& memAuxiliar, TFDJSONDataSets* APed, const std::string& unitPath) {
  fillMemAuxiliar(memAuxiliar, APed, unitPath, 231);
  const size_t n = memAuxiliar.rows.size();
  Lease lease = dm.lease();
  return withRetry([&] {
    Transaction tx(*lease);
    Query& q = lease->fQRY_SQL;
    q.close();
    q.sqlClear();
    q.sqlAdd(kInsertPedido);
    q.setArraySize(int(n));
    for (size_t r = 0; r < n; ++r) {
      UploadRow row(memAuxiliar, r);
      const Date date = today();
      const int i = int(r);
      q.bindAt(0, Value::date(date), i);
      q.bindAt(1, Value::text(row.text("PED_IDCLI")), i);
      q.bindAt(2, Value::text(row.text("CLI_CVEND")), i);
      q.bindAt(3, Value::text(row.text("CLI_IDTRA")), i);
      q.bindAt(4, Value::text(row.text("PED_IDBAN")), i);
      q.bindAt(5, Value::integer(PriceTableIndex(row.text("PED_TABN"))), i);
      q.bindAt(6, Value::integer(0), i);
      q.bindAt(7, Value::text(row.text("AGENTE")), i);
      q.bindAt(8, Value::text(row.text("PRAZO")), i);
      q.bindAt(9, Value::text("0"), i);
      q.bindAt(10, Value::text("FINALIZADO"), i);
      q.bindAt(11, Value::text(PriceTableName(row.text("PED_TABN"))), i);
      q.bindAt(12, Value::text("MOVIKA"), i);
      q.bindAt(13, row.typed("PED_TPEDIDO"), i);
      q.bindAt(14, Value::text(row.text("PED_ID")), i);
      q.bindAt(15, Value::text(todayText(date)), i);
      q.bindAt(16, Value::text(row.text("PED_OBS")), i);
      q.bindAt(17, Value::text(row.text("PED_ITEM")), i);
    }
    int32_t number;
    {
      std::lock_guard lock(gOrderNumberMutex);
      if (n > 0) q.execute(int(n));
      number = lease->fPegarGenerator("GEN_G_PED_ID");
    }
    tx.commit();
    lease->CommitRetaining();
    return number;
  });
}

namespace {

// The values of one item row, read from the upload in the order the row-by-row
// intake reads them.
struct ItemRow {
  std::string product;  // ITE_IDPRO
  double price = 0, quantity = 0, subtotal = 0, discount = 0, tableValue = 0;
  bool promotion = false;  // ITE_PROMOCAO is exactly "S"
  std::string table;       // ITE_TABX
};

// Every item row of the upload, or nullopt when some row cannot be read (a missing
// field, a text that is not a number): the row-by-row intake then fails at that row
// exactly as it always has.
std::optional<std::vector<ItemRow>> readItems(const MemTable& memAuxiliar) {
  std::vector<ItemRow> items(memAuxiliar.rows.size());
  try {
    for (size_t r = 0; r < items.size(); ++r) {
      UploadRow row(memAuxiliar, r);
      ItemRow& it = items[r];
      it.product = row.text("ITE_IDPRO");
      it.price = row.number("ITE_VUNIT");
      it.quantity = row.number("ITE_QTD");
      it.subtotal = row.number("ITE_SUB");
      it.promotion = row.text("ITE_PROMOCAO") == "S";
      it.discount = row.number("ITE_DESCONTO");
      it.table = row.text("ITE_TABX");
      it.tableValue = row.number("ITE_VTAB");
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return items;
}

// The item insert and the stock reservations of an upload, one statement after
// another, as the intake has always run them: per item a locked read of its stock
// row and an update, then the insert of every item.
bool itemsRowByRow(Slot& slot, const MemTable& memAuxiliar, const std::string& xIDPED) {
  const size_t n = memAuxiliar.rows.size();
  Transaction tx(slot);
  Query& q = slot.fQRY_SQL;
  q.close();
  q.sqlClear();
  q.sqlAdd(kInsertItem);
  q.setArraySize(int(n));
  for (size_t r = 0; r < n; ++r) {
    UploadRow row(memAuxiliar, r);
    const int i = int(r);
    q.bindAt(0, Value::text(xIDPED), i);
    q.bindAt(1, Value::text(row.text("ITE_IDPRO")), i);
    q.bindAt(2, Value::real(row.number("ITE_VUNIT")), i);
    q.bindAt(3, Value::real(row.number("ITE_QTD")), i);
    q.bindAt(4, Value::real(row.number("ITE_SUB")), i);
    q.bindAt(5, row.text("ITE_PROMOCAO") == "S" ? Value::real(row.number("ITE_VUNIT")) : Value::integer(0), i);
    q.bindAt(6, Value::integer(0), i);
    q.bindAt(7, Value::integer(0), i);
    q.bindAt(8, Value::real(row.number("ITE_DESCONTO")), i);
    q.bindAt(9, Value::text(row.text("ITE_TABX")), i);
    q.bindAt(10, Value::real(row.number("ITE_VTAB")), i);

    // ReserveStock: read the stored quantities under a row lock, then write the new ones.
    const double quantity = row.number("ITE_QTD");
    const std::string product = row.text("ITE_IDPRO");
    Query& pro = slot.fQRY_PRO;
    pro.sqlClear();
    pro.sqlAdd(kSelectStock);
    pro.bind("IDPRO", Value::text(product));
    pro.open();
    const double reserved = (pro.eof() ? 0.0 : pro.asDouble("PROD_SLC")) + quantity;
    const double available = (pro.eof() ? 0.0 : pro.asDouble("PROD_ESTOQ")) - reserved;
    pro.sqlClear();
    pro.sqlAdd(kUpdateStock);
    pro.bind("SLC", Value::real(reserved));
    pro.bind("DISP", Value::real(available));
    pro.bind("IDPRO", Value::text(product));
    pro.execute();
  }
  if (n > 0) q.execute(int(n));
  tx.commit();
  slot.CommitRetaining();
  return false;
}

// Items reserved by one statement, at most this many.
constexpr size_t kReserveBlockRows = 100;

// One statement that does, for each item in order, what the row-by-row intake does
// with two: read the product's stock row under a lock (its first row, as the
// read fetches only that one), add the quantity to the reserved stock, subtract
// the new reserved stock from the stock on hand, and write both. The product key
// and the quantity are declared with the types the row-by-row statements give
// them, so they arrive converted the same way. The arithmetic matches the
// row-by-row one (double precision, a null or missing value counting as 0) only
// when the stock columns read as doubles without rounding (floating point or
// integers): for any other column type the statement changes nothing and answers
// RESERVED 0, and the caller reserves row by row.
std::string reserveBlockSql(size_t count) {
  std::string sql = "EXECUTE BLOCK (";
  for (size_t i = 0; i < count; ++i) {
    const std::string k = std::to_string(i);
    if (i) sql += ", ";
    sql += "K" + k + " TYPE OF COLUMN G_PROD.PROD_ID = ?, Q" + k + " DOUBLE PRECISION = ?";
  }
  sql +=
      ") RETURNS (RESERVED SMALLINT) AS DECLARE E DOUBLE PRECISION; DECLARE S DOUBLE PRECISION; BEGIN "
      "RESERVED = 0; "
      "IF (EXISTS(SELECT 1 FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
      "WHERE RF.RDB$RELATION_NAME = 'G_PROD' AND RF.RDB$FIELD_NAME IN ('PROD_ESTOQ', 'PROD_SLC') AND NOT "
      "(F.RDB$FIELD_TYPE IN (10, 27) OR (F.RDB$FIELD_TYPE IN (7, 8, 16) AND COALESCE(F.RDB$FIELD_SCALE, 0) = 0)))) "
      "THEN BEGIN SUSPEND; EXIT; END ";
  for (size_t i = 0; i < count; ++i) {
    const std::string k = std::to_string(i);
    sql += "E = NULL; S = NULL; FOR SELECT PROD_ESTOQ, PROD_SLC FROM G_PROD WHERE PROD_ID = :K" + k +
           " WITH LOCK INTO :E, :S DO LEAVE; S = COALESCE(S, 0) + :Q" + k + "; E = COALESCE(E, 0) - S; " +
           "UPDATE G_PROD SET PROD_SLC = :S, PROD_DISP = :E WHERE PROD_ID = :K" + k + "; ";
  }
  sql += "RESERVED = 1; SUSPEND; END";
  return sql;
}

// The same unit of work with the reservations of up to kReserveBlockRows items
// and the insert of up to ~100 items per statement (see Query::execute), so an
// upload costs a few round trips instead of three per item. Answers nullopt, with
// nothing changed, when the stock columns need the row-by-row reservation.
std::optional<bool> itemsInBlocks(Slot& slot, const std::vector<ItemRow>& items, const std::string& xIDPED) {
  const size_t n = items.size();
  Transaction tx(slot);
  Query& pro = slot.fQRY_PRO;
  for (size_t first = 0; first < n; first += kReserveBlockRows) {
    const size_t count = std::min(kReserveBlockRows, n - first);
    pro.sqlClear();
    pro.sqlAdd(reserveBlockSql(count));
    for (size_t i = 0; i < count; ++i) {
      pro.bindAt(int(2 * i), Value::text(items[first + i].product));
      pro.bindAt(int(2 * i + 1), Value::real(items[first + i].quantity));
    }
    pro.open();
    const bool reserved = !pro.eof() && pro.asInt(0) == 1;
    pro.sqlClear();
    if (!reserved) return std::nullopt;
  }

  Query& q = slot.fQRY_SQL;
  q.close();
  q.sqlClear();
  q.sqlAdd(kInsertItem);
  q.setArraySize(int(n));
  for (size_t r = 0; r < n; ++r) {
    const ItemRow& it = items[r];
    const int i = int(r);
    q.bindAt(0, Value::text(xIDPED), i);
    q.bindAt(1, Value::text(it.product), i);
    q.bindAt(2, Value::real(it.price), i);
    q.bindAt(3, Value::real(it.quantity), i);
    q.bindAt(4, Value::real(it.subtotal), i);
    q.bindAt(5, it.promotion ? Value::real(it.price) : Value::integer(0), i);
    q.bindAt(6, Value::integer(0), i);
    q.bindAt(7, Value::integer(0), i);
    q.bindAt(8, Value::real(it.discount), i);
    q.bindAt(9, Value::text(it.table), i);
    q.bindAt(10, Value::real(it.tableValue), i);
  }
  if (n > 0) q.execute(int(n));
  tx.commit();
  slot.CommitRetaining();
  return false;
}

// Another writer holds a row the upload needs.
bool isLockConflict(const std::string& message) {
  for (const char* text : {"deadlock", "lock conflict", "lock time-out", "update conflicts with concurrent update"})
    if (message.find(text) != std::string::npos) return true;
  return false;
}

// The message without the lines that name a place inside a block.
std::string withoutBlockContext(const std::string& message) {
  std::string out;
  size_t start = 0;
  while (start <= message.size()) {
    size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    const std::string line = message.substr(start, end - start);
    if (line.rfind("-At block line", 0) != 0 && line.rfind("At block line", 0) != 0) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

bool PutItens(TDM& dm, MemTable& memAuxiliar, TFDJSONDataSets* AItem, const std::string& xIDPED,
              const std::string& unitPath) {
  fillMemAuxiliar(memAuxiliar, AItem, unitPath, 373);

  // Every product of the upload, held for the whole unit of work.
  std::vector<std::string> products;
  if (int key = memAuxiliar.fieldIndex("ITE_IDPRO"); key >= 0) {
    for (const auto& r : memAuxiliar.rows) products.push_back(r[size_t(key)] ? r[size_t(key)]->text : std::string());
    std::sort(products.begin(), products.end());
    products.erase(std::unique(products.begin(), products.end()), products.end());
  }
  const HeldProducts held(std::move(products));

  const std::optional<std::vector<ItemRow>> items = readItems(memAuxiliar);
  Lease lease = dm.lease();
  return withRetry([&] {
    // The batched unit of work stores exactly what the row-by-row one stores. When
    // it fails it has changed nothing (its transaction is rolled back), and the
    // row-by-row one runs instead, so a failing upload ends with the same error at
    // the same row as it always has. A lost connection or a lock conflict is
    // answered at once, as the row-by-row unit would answer it.
    if (items && !items->empty()) {
      try {
        if (const std::optional<bool> done = itemsInBlocks(*lease, *items, xIDPED)) return *done;
      } catch (const DbError& e) {
        if (!lease->connected()) throw;
        if (isLockConflict(e.what())) throw DbError(withoutBlockContext(e.what()), e.sqlCode());
      }
    }
    return itemsRowByRow(*lease, memAuxiliar, xIDPED);
  });
}

}  // namespace vendas::intake
