#include "service/OrderIntake.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <vector>

#include "data/TDM.h"
#include "data/Transaction.h"
#include "data/WriteDeadline.h"
#include "platform/Time.h"
#include "text/Number.h"
#include "text/Text.h"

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
const std::string kInsertPedidoReturning = std::string(kInsertPedido) + " RETURNING PED_NR";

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

[[noreturn]] void assertionFailure(const std::string& unitPath, int line) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s (%s, line %d)", "Assertion failure", unitPath.c_str(), line);
  throw std::runtime_error(buf);
}

std::runtime_error notANumber(const std::string& text) {
  return std::runtime_error("'" + text + "' is not a valid floating point value");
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
  // The field's value as an exact decimal by the number rule (text/Number.h); null
  // gives 0. A number field is taken by its exact text when it has one (integers,
  // currency, BCD), else by its double. Throws for a missing field or a value that
  // is not a finite number.
  text::Decimal number(const char* field) const {
    const auto& v = value(field);
    if (!v) return text::Decimal{};
    std::optional<text::Decimal> d = text::parseDecimal(v->text);
    if (!d && v->isNumber) d = text::decimalOf(v->number);
    if (!d) throw notANumber(v->text);
    return *d;
  }
  // The text a number field was written as, for messages.
  std::string spelling(const char* field) const { return text(field); }
  bool isNull(const char* field) const { return !value(field); }

 private:
  std::optional<MemValue> value(const char* field) const {
    int i = table_.fieldIndex(field);
    if (i < 0) throw std::runtime_error(std::string("memAuxiliar: Field '") + field + "' not found");
    return table_.rows[row_][size_t(i)];
  }
  const MemTable& table_;
  size_t row_;
};

// ---------------------------------------------------------------------------
// Numbers as their columns store them
//
// An uploaded number is stored rounded to its column's scale, and whatever the
// intake does with it besides (a stock reservation, the comparison with what an
// earlier call stored) uses that stored value, never the number as sent. A value
// the column cannot hold (more digits before the point than the column declares, a
// fraction for an integer column) is refused with nothing stored.

// The value `d` (written as `spelled`) as the column `column` of `table` stores it:
// the decimal text to bind, and its double. A column the database does not describe
// as numeric takes the value unchanged.
struct StoredNumber {
  Value bound;        // what the statement binds
  double number = 0;  // the stored value
  std::string key;    // the stored value in one canonical spelling, for comparisons
};

int storageDigits(SqlType type) {
  return type == SqlType::Short ? 4 : type == SqlType::Long ? 9 : 18;
}

StoredNumber storedNumber(const text::Decimal& d, const std::string& spelled, Slot& slot, const char* table,
                          const char* column) {
  StoredNumber out;
  const std::optional<ColumnNumber> c = slot.numericColumn(table, column);
  if (!c || c->type == SqlType::Float || c->type == SqlType::Double) {
    out.number = text::toDouble(d);
    out.bound = Value::real(out.number);
    out.key = text::decimalText(*text::decimalOf(out.number));
    return out;
  }
  const text::Decimal r = text::rounded(d, -c->scale);
  if (c->scale == 0 && d.scale > 0)  // a decimal in canonical form has a fraction only when it is not whole
    throw std::runtime_error("'" + spelled + "' is not a valid integer value");
  const int digits = c->precision > 0 ? c->precision : storageDigits(c->type);
  if (text::integerDigits(r) > digits + c->scale)
    throw std::runtime_error("'" + spelled + "' does not fit " + table + "." + column + " (" +
                             std::to_string(digits + c->scale) + " digits before the point, " +
                             std::to_string(-c->scale) + " after)");
  out.number = text::toDouble(r);
  out.bound = Value::text(text::decimalText(r));
  out.key = text::decimalText(*text::parseDecimal(text::decimalText(r)));
  return out;
}

// The texts that are plain integers within 64 bits, as numbers, without repeats,
// in ascending order: the order in which rows keyed by them are locked.
std::vector<int64_t> ascendingIntegers(const std::vector<std::string>& texts) {
  std::vector<int64_t> out;
  for (const std::string& t : texts)
    if (text::isPlainInteger(t))
      if (const auto id = text::toInt64(*text::parseDecimal(t))) out.push_back(*id);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Locks one row with `lockSql` (a SELECT ... WITH LOCK of the parameter :ID) at the
// start of a unit of work, before it has done anything else. When the writer that
// held the row commits while this one waits, the engine reports a lost race; the
// row is then locked again in the same transaction, which has changed nothing yet,
// so uploads queued on one row take it in turn instead of running their units of
// work again. Between tries it pauses as every writer does (WriteDeadline), so a
// race lost again and again does not keep a core busy; it gives up once `budget`
// has passed, and at once when the server stops (TDM::stopWaits).
void lockInLine(TDM& dm, Query& q, const char* lockSql, const Value& id, std::chrono::seconds budget) {
  const WriteDeadline deadline(int(budget.count()));
  q.sqlClear();
  q.sqlAdd(lockSql);
  for (int attempt = 0;; ++attempt) {
    q.bind("ID", id);
    try {
      q.open();
      q.close();
      return;
    } catch (const DbError& e) {
      if (!e.lostRace()) throw;
      deadline.pauseOrGiveUp(e, attempt, dm);
    }
  }
}

// Copies the one dataset of an upload into memAuxiliar, and checks what sizes the
// statement's parameter arrays before any is sized: the row count against
// `maxRows` (uploadRowLimit), and, when there are rows, that every field the rows are read by
// exists (the first missing one in reading order is named, as reading the first
// row would name it).
void fillMemAuxiliar(MemTable& memAuxiliar, TFDJSONDataSets* list, size_t maxRows, const std::string& unitPath,
                     int line, std::initializer_list<const char*> fieldsInReadingOrder) {
  if (TFDJSONDataSetsReader::GetListCount(list) != 1) assertionFailure(unitPath, line);
  memAuxiliar = TFDJSONDataSetsReader::GetListValue(list, 0);
  if (memAuxiliar.rows.size() > maxRows)
    throw std::runtime_error("Upload of " + std::to_string(memAuxiliar.rows.size()) + " rows refused: at most " +
                             std::to_string(maxRows) + " rows are taken at once");
  if (memAuxiliar.rows.empty()) return;
  for (const char* field : fieldsInReadingOrder)
    if (memAuxiliar.fieldIndex(field) < 0)
      throw std::runtime_error(std::string("memAuxiliar: Field '") + field + "' not found");
}

// Rows one upload may hold. Besides max_upload_rows (the memory bound), an upload
// holds the rows it locks (stock rows and the order's for items, the
// representative's for headers) from its start until it commits, and the ERP's
// own update of such a row waits that long; so an upload holds at most so many
// rows per second of db_lock_timeout_s that its hold stays a small part of the
// wait it is given. An item costs about 0.6-0.8 ms over TCP on a 2-core machine
// (bench_upload_hold): 250 items a second keep the hold near a seventh of the
// wait. A header costs far less, except for a representative with tens of
// thousands of orders, whose stored-order look-up then takes 10-20 ms a header:
// 25 headers a second keep even that hold at half the wait.
constexpr int64_t kItemRowsPerLockSecond = 250;
constexpr int64_t kHeaderRowsPerLockSecond = 25;

size_t uploadRowLimit(const Settings& s, int64_t rowsPerLockSecond) {
  return size_t(std::min<int64_t>(s.maxUploadRows, rowsPerLockSecond * std::max(1, s.dbLockTimeoutS)));
}

// Empties the statements of a lease when an upload ends, however it ends, so the
// parameter arrays sized for its rows are not kept with the pooled attachment.
class StatementRelease {
 public:
  explicit StatementRelease(Slot& slot) : slot_(slot) {}
  StatementRelease(const StatementRelease&) = delete;
  StatementRelease& operator=(const StatementRelease&) = delete;
  ~StatementRelease() {
    try {
      slot_.fQRY_SQL.sqlClear();
      slot_.fQRY_PRO.sqlClear();
    } catch (...) {
      // A statement that cannot be closed is rebuilt by its next use.
    }
  }

 private:
  Slot& slot_;
};

Date today() {
  const std::tm tm = platform::localTime(std::time(nullptr));
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string todayText(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d.day, d.month, d.year);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Order headers: a re-send finds the order an earlier call stored
//
// A phone whose answer was lost sends the same upload again. A header row is the
// re-send of an order already stored when G_PED holds a row with the same device
// identifier (PED_IDMOVEL, not empty), the same representative and the same value
// in every column the upload sets (client, carrier, bank, price table, agent, term,
// total, notes, item count), entered today or yesterday by the server's clock.
// Such a row is not stored again, and its number stands for it in the answer. A row
// that differs in any of these (an edited order, or an identifier that a
// reinstalled app hands out again) is a new order and is stored. The columns are
// compared in the database, with the values bound as the insert binds them, so
// they are converted the same way. Two rows of one upload never stand for one
// stored order: each stored order answers for one row at most.
//
// Re-sends that race each other (the phone's second call arriving while the first
// still runs, on this instance or another) are put in one line by the row of the
// representative in TBVENDEDORES: each upload locks its representatives' rows, in
// ascending order, before it looks for stored orders, and keeps the locks until it
// commits. The second call waits for the first, loses the race when the first
// commits, runs again and finds what the first stored.

const char* const kLockRepresentative = "SELECT ID FROM TBVENDEDORES WHERE ID = :ID WITH LOCK";
const char* const kFindStoredHeader =
    "SELECT PED_NR FROM G_PED WHERE PED_IDMOVEL = :IDMOVEL AND PED_CVEN = :CVEN AND PED_CCLI IS NOT DISTINCT FROM "
    ":CCLI AND PED_CTRA IS NOT DISTINCT FROM :CTRA AND PED_CCBR IS NOT DISTINCT FROM :CCBR AND PED_TABELA IS NOT "
    "DISTINCT FROM :TABELA AND PED_AGENTETXT IS NOT DISTINCT FROM :AGENTETXT AND PED_PRAZO IS NOT DISTINCT FROM "
    ":PRAZO AND PED_TABELATXT IS NOT DISTINCT FROM :TABELATXT AND PED_TOTAL IS NOT DISTINCT FROM :TOTAL AND "
    "PED_OBSI IS NOT DISTINCT FROM :OBSI AND PED_ITEM IS NOT DISTINCT FROM :ITEM AND PED_ENTRADA >= CAST(:TODAY AS "
    "DATE) - 1 ORDER BY PED_NR";

namespace {

// The 18 values of one header row, in the order of the insert's parameters.
std::vector<Value> headerValues(const UploadRow& row, Slot& slot) {
  const Date date = today();
  Value total = Value::null();
  if (!row.isNull("PED_TPEDIDO"))
    total = storedNumber(row.number("PED_TPEDIDO"), row.spelling("PED_TPEDIDO"), slot, "G_PED", "PED_TOTAL").bound;
  return {Value::date(date),
          Value::text(row.text("PED_IDCLI")),
          Value::text(row.text("CLI_CVEND")),
          Value::text(row.text("CLI_IDTRA")),
          Value::text(row.text("PED_IDBAN")),
          Value::integer(PriceTableIndex(row.text("PED_TABN"))),
          Value::integer(0),
          Value::text(row.text("AGENTE")),
          Value::text(row.text("PRAZO")),
          Value::text("0"),
          Value::text("FINALIZADO"),
          Value::text(PriceTableName(row.text("PED_TABN"))),
          Value::text("MOVIKA"),
          std::move(total),
          Value::text(row.text("PED_ID")),
          Value::text(todayText(date)),
          Value::text(row.text("PED_OBS")),
          Value::text(row.text("PED_ITEM"))};
}

// Locks the rows of the upload's representatives, in ascending order. A value that
// is not a plain integer locks nothing (the insert refuses it), and neither does a
// representative missing from TBVENDEDORES.
void lockRepresentatives(TDM& dm, Slot& slot, const std::vector<std::vector<Value>>& rows, std::chrono::seconds budget) {
  std::vector<std::string> reps;
  for (const auto& row : rows) reps.push_back(row[2].asText());
  for (const int64_t id : ascendingIntegers(reps)) lockInLine(dm, slot.fQRY_PRO, kLockRepresentative, Value::integer(id), budget);
  slot.fQRY_PRO.sqlClear();
}

// For each header row, the number of the order an earlier call stored for it, or
// nullopt when it is new.
std::vector<std::optional<int32_t>> storedHeaders(Slot& slot, const std::vector<std::vector<Value>>& rows) {
  std::vector<std::optional<int32_t>> found(rows.size());
  std::vector<int32_t> taken;
  Query& pro = slot.fQRY_PRO;
  pro.sqlClear();
  pro.sqlAdd(kFindStoredHeader);
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& v = rows[r];
    if (v[14].asText().empty()) continue;  // no device identifier: nothing tells a re-send
    pro.bind("IDMOVEL", v[14]);
    pro.bind("CVEN", v[2]);
    pro.bind("CCLI", v[1]);
    pro.bind("CTRA", v[3]);
    pro.bind("CCBR", v[4]);
    pro.bind("TABELA", v[5]);
    pro.bind("AGENTETXT", v[7]);
    pro.bind("PRAZO", v[8]);
    pro.bind("TABELATXT", v[11]);
    pro.bind("TOTAL", v[13]);
    pro.bind("OBSI", v[16]);
    pro.bind("ITEM", v[17]);
    pro.bind("TODAY", v[0]);
    for (pro.open(); !pro.eof() && !found[r]; pro.next()) {
      const auto number = static_cast<int32_t>(pro.asInt(0));
      if (std::find(taken.begin(), taken.end(), number) != taken.end()) continue;
      found[r] = number;
      taken.push_back(number);
    }
    pro.close();
  }
  pro.sqlClear();
  return found;
}

}  // namespace

int32_t PutPedido(const DbCaller& db, MemTable& memAuxiliar, TFDJSONDataSets* APed, const std::string& unitPath) {
  fillMemAuxiliar(memAuxiliar, APed, uploadRowLimit(db.dm.settings(), kHeaderRowsPerLockSecond), unitPath, 231,
                  {"PED_IDCLI", "CLI_CVEND", "CLI_IDTRA", "PED_IDBAN", "PED_TABN", "AGENTE", "PRAZO", "PED_TPEDIDO",
                   "PED_ID", "PED_OBS", "PED_ITEM"});
  const size_t n = memAuxiliar.rows.size();
  return runWrite(db, [&](Slot& slot) {
    const StatementRelease release(slot);
    Transaction tx(slot);
    Query& q = slot.fQRY_SQL;
    q.close();
    q.sqlClear();
    if (n == 0) {
      // Nothing stored: the generator's current value, as always.
      const int32_t number = slot.fPegarGenerator("GEN_G_PED_ID");
      tx.commit();
      slot.CommitRetaining();
      return number;
    }
    std::vector<std::vector<Value>> rows;
    rows.reserve(n);
    for (size_t r = 0; r < n; ++r) rows.push_back(headerValues(UploadRow(memAuxiliar, r), slot));
    lockRepresentatives(db.dm, slot, rows, std::chrono::seconds(db.dm.settings().dbLockTimeoutS));
    const std::vector<std::optional<int32_t>> stored = storedHeaders(slot, rows);

    // The insert hands back the number the ERP's numbering gave each row, so the
    // number answered is the one of the last row, whoever else draws numbers at
    // the same moment: the one stored now, or the one an earlier call stored.
    q.sqlAdd(kInsertPedidoReturning);
    const int fresh = int(std::count(stored.begin(), stored.end(), std::nullopt));
    q.setArraySize(fresh);
    int i = 0;
    for (size_t r = 0; r < n; ++r) {
      if (stored[r]) continue;
      for (int p = 0; p < int(rows[r].size()); ++p) q.bindAt(p, rows[r][size_t(p)], i);
      ++i;
    }
    int32_t number = 0;
    if (fresh > 0) {
      q.execute(fresh);
      number = static_cast<int32_t>(q.asInt(0));
    }
    if (stored.back()) number = *stored.back();
    tx.commit();
    slot.CommitRetaining();
    return number;
  });
}

namespace {

// The values of one item row as TBPREVENDA stores them, read from the upload in the
// order the intake binds them.
struct ItemRow {
  std::string product;  // ITE_IDPRO, in its plain form when the product column is numeric
  StoredNumber price, quantity, subtotal, promotion, discount, tableValue;
  std::string table;  // ITE_TABX
  // The row in canonical spellings, as storedItems reads a stored one.
  std::vector<std::string> key() const {
    return {product, price.key, quantity.key, subtotal.key, promotion.key, discount.key, table, tableValue.key};
  }
};

// A text as TBPREVENDA's `column` stores it, read back through the database: a
// character the column's character set lacks becomes what the column keeps for it
// (Windows-1252 keeps '?'), so the text compares with stored items as stored, and
// an item sent again with such a character is found instead of stored twice.
// Every character set the columns use keeps ASCII as it is. `seen` keeps the texts
// an upload already read, so each distinct one costs one statement.
using StoredTexts = std::map<std::pair<std::string, std::string>, std::string>;  // by column and text
std::string asStoredItemText(Slot& slot, const char* column, const std::string& value,
                             StoredTexts& seen) {
  if (!text::hasNonAscii(value)) return value;
  const auto known = seen.find({std::string(column), value});
  if (known != seen.end()) return known->second;
  Query& pro = slot.fQRY_PRO;
  pro.sqlClear();
  pro.sqlAdd(std::string("SELECT CAST(:T AS TYPE OF COLUMN TBPREVENDA.") + column + ") FROM RDB$DATABASE");
  pro.bind("T", Value::text(value));
  pro.open();
  std::string stored = pro.asString(0);
  pro.close();
  pro.sqlClear();
  seen.emplace(std::make_pair(std::string(column), value), stored);
  return stored;
}

ItemRow readItem(const UploadRow& row, Slot& slot, StoredTexts& seen) {
  ItemRow it;
  it.product = row.text("ITE_IDPRO");
  if (slot.numericColumn("TBPREVENDA", "CODIGO")) {
    // One spelling per product ("+1005", "01005" and "1005" are one product), so the
    // rows are locked in one order and compared as stored.
    if (!text::isPlainInteger(it.product)) throw std::runtime_error("'" + it.product + "' is not a valid integer value");
    it.product = text::decimalText(*text::parseDecimal(it.product));
  } else {
    it.product = asStoredItemText(slot, "CODIGO", it.product, seen);
  }
  const auto stored = [&](const char* field, const char* column) {
    return storedNumber(row.number(field), row.spelling(field), slot, "TBPREVENDA", column);
  };
  it.price = stored("ITE_VUNIT", "VALOR");
  it.quantity = stored("ITE_QTD", "QTDE");
  it.subtotal = stored("ITE_SUB", "TOTALITEM");
  it.promotion = row.text("ITE_PROMOCAO") == "S" ? stored("ITE_VUNIT", "ITEM_PROM")
                                                 : StoredNumber{Value::integer(0), 0, "0"};
  it.discount = stored("ITE_DESCONTO", "DESCONTO");
  it.table = asStoredItemText(slot, "ITEM_TABX", row.text("ITE_TABX"), seen);
  it.tableValue = stored("ITE_VTAB", "ITEM_VTAB");
  return it;
}

// Every item row of the upload; the first row that cannot be read ends the upload
// with its error, before anything is locked or stored.
std::vector<ItemRow> readItems(const MemTable& memAuxiliar, Slot& slot) {
  std::vector<ItemRow> items;
  items.reserve(memAuxiliar.rows.size());
  StoredTexts seen;
  for (size_t r = 0; r < memAuxiliar.rows.size(); ++r) items.push_back(readItem(UploadRow(memAuxiliar, r), slot, seen));
  return items;
}

// Binds element `i` of the item insert's eleven parameters from one item row.
void bindItem(Query& q, int i, const std::string& xIDPED, const ItemRow& it) {
  q.bindAt(0, Value::text(xIDPED), i);
  q.bindAt(1, Value::text(it.product), i);
  q.bindAt(2, it.price.bound, i);
  q.bindAt(3, it.quantity.bound, i);
  q.bindAt(4, it.subtotal.bound, i);
  q.bindAt(5, it.promotion.bound, i);
  q.bindAt(6, Value::integer(0), i);
  q.bindAt(7, Value::integer(0), i);
  q.bindAt(8, it.discount.bound, i);
  q.bindAt(9, Value::text(it.table), i);
  q.bindAt(10, it.tableValue.bound, i);
}

// ---------------------------------------------------------------------------
// Items: a re-send stores and reserves nothing
//
// The items a phone sends again after a lost answer are already stored under the
// order number. An item upload is a re-send when every one of its items is found
// among the items stored under that number, with the same product and the same
// stored values (price, quantity, subtotal, promotion price, discount, price table
// and its value), as many times as the upload holds it: it then stores nothing,
// reserves nothing and answers as the first call did. An upload with any item not
// found is stored whole (items of one order sent in several calls all arrive).
//
// Re-sends racing each other are put in one line by the order's row in G_PED: each
// item upload locks it before it reads what is stored and keeps the lock until it
// commits, then locks its products. An order number with no G_PED row locks
// nothing and is checked all the same.

}  // namespace

const char* const kLockOrder = "SELECT PED_NR FROM G_PED WHERE PED_NR = :ID WITH LOCK";
const char* const kStoredItems =
    "SELECT CODIGO, VALOR, QTDE, TOTALITEM, ITEM_PROM, DESCONTO, ITEM_TABX, ITEM_VTAB FROM TBPREVENDA WHERE "
    "NPREVENDA = :NR";

namespace {

// A stored column's value in the canonical spelling ItemRow::key uses.
std::string storedKey(const Query& q, int column) {
  if (q.raw(column).null) return "<null>";
  switch (q.columns()[size_t(column)].type) {
    case SqlType::Float:
    case SqlType::Double: return text::decimalText(*text::decimalOf(q.asDouble(column)));
    case SqlType::Short:
    case SqlType::Long:
    case SqlType::Int64: return text::decimalText(*text::parseDecimal(q.asString(column)));
    default: return q.asString(column);
  }
}

// Locks the order's row and answers whether every item of the upload is stored
// under the order already. Runs inside the upload's unit of work.
bool alreadyStored(TDM& dm, Slot& slot, const std::string& xIDPED, const std::vector<ItemRow>& items,
                   std::chrono::seconds budget) {
  Query& pro = slot.fQRY_PRO;
  lockInLine(dm, pro, kLockOrder, Value::text(xIDPED), budget);
  pro.sqlClear();
  pro.sqlAdd(kStoredItems);
  pro.bind("NR", Value::text(xIDPED));
  std::map<std::vector<std::string>, size_t> stored;
  for (pro.open(); !pro.eof(); pro.next()) {
    std::vector<std::string> key;
    for (int c = 0; c < pro.columnCount(); ++c) key.push_back(storedKey(pro, c));
    ++stored[std::move(key)];
  }
  pro.sqlClear();
  if (stored.empty()) return false;
  for (const ItemRow& it : items) {
    const auto found = stored.find(it.key());
    if (found == stored.end() || found->second == 0) return false;
    --found->second;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Product rows locked in one order
//
// Every writer of this program, in every process on the database, locks the
// product rows of an upload at the start of its unit of work, in one order (by
// product number), so two uploads never hold one row each while waiting for the
// other's. Products are keyed in their plain form (readItem); keys of a product
// column that is not numeric are left to the reservation's own lock.

// The upload's product keys that are integers, without repeats, in ascending order.
std::vector<std::string> lockOrder(const std::vector<ItemRow>& items) {
  std::vector<std::string> products;
  for (const ItemRow& it : items) products.push_back(it.product);
  std::vector<std::string> out;
  for (const int64_t id : ascendingIntegers(products)) out.push_back(std::to_string(id));
  return out;
}

}  // namespace

std::string lockBlockSql(size_t count) {
  std::string sql = "EXECUTE BLOCK (";
  for (size_t i = 0; i < count; ++i) {
    if (i) sql += ", ";
    sql += "K" + std::to_string(i) + " TYPE OF COLUMN G_PROD.PROD_ID = ?";
  }
  sql += ") AS DECLARE X INTEGER; BEGIN ";
  for (size_t i = 0; i < count; ++i)
    sql += "FOR SELECT 1 FROM G_PROD WHERE PROD_ID = :K" + std::to_string(i) + " WITH LOCK INTO :X DO LEAVE; ";
  sql += "END";
  return sql;
}

namespace {

// Locks the product rows of `sortedKeys` in their order, inside the slot's open unit
// of work. A key the product column cannot hold ends the upload here with its error,
// before the reservations: going on would take the other rows in the upload's own
// order, holding some while waiting for others, for an upload that fails at that key.
void lockProducts(Slot& slot, const std::vector<std::string>& sortedKeys) {
  Query& pro = slot.fQRY_PRO;
  for (size_t first = 0; first < sortedKeys.size(); first += kLockBlockRows) {
    const size_t count = std::min(kLockBlockRows, sortedKeys.size() - first);
    pro.sqlClear();
    pro.sqlAdd(lockBlockSql(count));
    for (size_t i = 0; i < count; ++i) pro.bindAt(int(i), Value::text(sortedKeys[first + i]));
    pro.execute();
  }
  pro.sqlClear();
}

// ---------------------------------------------------------------------------
// The unit of work

// The item insert and the stock reservations of an upload, one statement after
// another, as the intake has always run them: per item a locked read of its stock
// row and an update, then the insert of every item.
bool itemsRowByRow(TDM& dm, Slot& slot, const std::vector<std::string>& lockKeys, const std::vector<ItemRow>& items,
                   const std::string& xIDPED, std::chrono::seconds budget) {
  const size_t n = items.size();
  Transaction tx(slot);
  if (n > 0 && alreadyStored(dm, slot, xIDPED, items, budget)) {
    tx.commit();
    slot.CommitRetaining();
    return false;
  }
  lockProducts(slot, lockKeys);
  Query& q = slot.fQRY_SQL;
  q.close();
  q.sqlClear();
  q.sqlAdd(kInsertItem);
  q.setArraySize(int(n));
  for (size_t r = 0; r < n; ++r) {
    const ItemRow& it = items[r];
    bindItem(q, int(r), xIDPED, it);

    // The stock reservation: read the stored quantities under a row lock, then write the new ones.
    Query& pro = slot.fQRY_PRO;
    pro.sqlClear();
    pro.sqlAdd(kSelectStock);
    pro.bind("IDPRO", Value::text(it.product));
    pro.open();
    const double reserved = (pro.eof() ? 0.0 : pro.asDouble("PROD_SLC")) + it.quantity.number;
    const double available = (pro.eof() ? 0.0 : pro.asDouble("PROD_ESTOQ")) - reserved;
    pro.sqlClear();
    pro.sqlAdd(kUpdateStock);
    pro.bind("SLC", Value::real(reserved));
    pro.bind("DISP", Value::real(available));
    pro.bind("IDPRO", Value::text(it.product));
    pro.execute();
  }
  if (n > 0) q.execute(int(n));
  tx.commit();
  slot.CommitRetaining();
  return false;
}

}  // namespace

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

namespace {

// The same unit of work with the reservations of up to kReserveBlockRows items
// and the insert of up to ~100 items per statement (see Query::execute), so an
// upload costs a few round trips instead of three per item. Answers nullopt, with
// nothing changed, when the stock columns need the row-by-row reservation.
std::optional<bool> itemsInBlocks(TDM& dm, Slot& slot, const std::vector<std::string>& lockKeys,
                                  const std::vector<ItemRow>& items, const std::string& xIDPED,
                                  std::chrono::seconds budget) {
  const size_t n = items.size();
  Transaction tx(slot);
  if (alreadyStored(dm, slot, xIDPED, items, budget)) {
    tx.commit();
    slot.CommitRetaining();
    return false;
  }
  lockProducts(slot, lockKeys);
  Query& pro = slot.fQRY_PRO;
  for (size_t first = 0; first < n; first += kReserveBlockRows) {
    const size_t count = std::min(kReserveBlockRows, n - first);
    pro.sqlClear();
    pro.sqlAdd(reserveBlockSql(count));
    for (size_t i = 0; i < count; ++i) {
      pro.bindAt(int(2 * i), Value::text(items[first + i].product));
      pro.bindAt(int(2 * i + 1), Value::real(items[first + i].quantity.number));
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
  for (size_t r = 0; r < n; ++r) bindItem(q, int(r), xIDPED, items[r]);
  if (n > 0) q.execute(int(n));
  tx.commit();
  slot.CommitRetaining();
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

bool PutItens(const DbCaller& db, MemTable& memAuxiliar, TFDJSONDataSets* AItem, const std::string& xIDPED,
              const std::string& unitPath) {
  fillMemAuxiliar(memAuxiliar, AItem, uploadRowLimit(db.dm.settings(), kItemRowsPerLockSecond), unitPath, 373,
                  {"ITE_IDPRO", "ITE_VUNIT", "ITE_QTD", "ITE_SUB", "ITE_PROMOCAO", "ITE_DESCONTO", "ITE_TABX",
                   "ITE_VTAB"});
  const std::chrono::seconds budget(db.dm.settings().dbLockTimeoutS);
  return runWrite(db, [&](Slot& slot) {
    const StatementRelease release(slot);
    const std::vector<ItemRow> items = readItems(memAuxiliar, slot);
    const std::vector<std::string> lockKeys = lockOrder(items);
    // The batched unit of work stores exactly what the row-by-row one stores. When
    // it fails it has changed nothing (its transaction is rolled back), and the
    // row-by-row one runs instead, so a failing upload ends with the same error at
    // the same row as it always has. A lost connection, a lock time-out or a lost
    // race with another writer is answered at once, as the row-by-row unit would
    // answer it.
    if (!items.empty()) {
      try {
        if (const std::optional<bool> done = itemsInBlocks(db.dm, slot, lockKeys, items, xIDPED, budget)) return *done;
      } catch (const DbError& e) {
        if (!slot.connected()) throw;
        if (e.fault() != DbFault::other) throw DbError(withoutBlockContext(e.what()), e.sqlCode(), e.fault());
      }
    }
    return itemsRowByRow(db.dm, slot, lockKeys, items, xIDPED, budget);
  });
}

}  // namespace vendas::intake
