#include "service/OrderIntake.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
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

// The one rule for numbers in uploads: an optional sign, digits with at most one
// '.', at least one digit, and an optional exponent ('E' or 'e', an optional sign,
// digits). Nothing else: no blanks, no hexadecimal, no "nan" or "inf", no number
// too large for a double.
std::optional<double> plainDecimal(std::string_view s) {
  const auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t numberStart = i;
  size_t digits = 0;
  while (digit(i)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return std::nullopt;
    while (digit(i)) ++i;
  }
  if (i != s.size()) return std::nullopt;
  double d = 0;
  const auto r = std::from_chars(s.data() + numberStart, s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return s[0] == '-' ? -d : d;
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
  // The field's value as a double; null gives 0. Throws for a missing field or a value
  // that is not a finite plain decimal number.
  double number(const char* field) const {
    const auto& v = value(field);
    if (!v) return 0;
    std::optional<double> d = v->isNumber ? std::optional<double>(v->number) : plainDecimal(v->text);
    if (!d || !std::isfinite(*d)) throw notANumber(v->text);
    return *d;
  }
  // The field's value with its own type: a number stays a number; null gives NULL.
  Value typed(const char* field) const {
    const auto& v = value(field);
    if (!v) return Value::null();
    if (v->isNumber) {
      if (!std::isfinite(v->number)) throw notANumber(v->text);
      return Value::real(v->number);
    }
    // A text goes on as text for the database to convert, but only a plain decimal
    // number: the engine itself would take "0x10" for 16.
    if (!v->text.empty() && !plainDecimal(v->text)) throw notANumber(v->text);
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

// Copies the one dataset of an upload into memAuxiliar, and checks what sizes the
// statement's parameter arrays before any is sized: the row count against
// `maxRows` (the module's max_upload_rows), and, when there are rows, that every field the rows are read by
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

int32_t PutPedido(const DbCaller& db, MemTable& memAuxiliar, TFDJSONDataSets* APed, const std::string& unitPath) {
  fillMemAuxiliar(memAuxiliar, APed, size_t(db.dm.settings().maxUploadRows), unitPath, 231,
                  {"PED_IDCLI", "CLI_CVEND", "CLI_IDTRA", "PED_IDBAN", "PED_TABN", "AGENTE", "PRAZO", "PED_TPEDIDO",
                   "PED_ID", "PED_OBS", "PED_ITEM"});
  const size_t n = memAuxiliar.rows.size();
  return runWrite(db, [&](Slot& slot) {
    const StatementRelease release(slot);
    Transaction tx(slot);
    Query& q = slot.fQRY_SQL;
    q.close();
    q.sqlClear();
    // The insert hands back the number the ERP's numbering gave each row, so the
    // number answered is the one of the last row this upload stored, whoever else
    // draws numbers at the same moment.
    q.sqlAdd(n > 0 ? kInsertPedidoReturning : kInsertPedido);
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
    if (n > 0) {
      q.execute(int(n));
      number = static_cast<int32_t>(q.asInt(0));
    } else {
      // Nothing stored: the generator's current value, as always.
      number = slot.fPegarGenerator("GEN_G_PED_ID");
    }
    tx.commit();
    slot.CommitRetaining();
    return number;
  });
}

namespace {

// The values of one item row, read from the upload in the order the intake binds them.
struct ItemRow {
  std::string product;  // ITE_IDPRO
  double price = 0, quantity = 0, subtotal = 0, discount = 0, tableValue = 0;
  bool promotion = false;  // ITE_PROMOCAO is exactly "S"
  std::string table;       // ITE_TABX
};

ItemRow readItem(const UploadRow& row) {
  ItemRow it;
  it.product = row.text("ITE_IDPRO");
  it.price = row.number("ITE_VUNIT");
  it.quantity = row.number("ITE_QTD");
  it.subtotal = row.number("ITE_SUB");
  it.promotion = row.text("ITE_PROMOCAO") == "S";
  it.discount = row.number("ITE_DESCONTO");
  it.table = row.text("ITE_TABX");
  it.tableValue = row.number("ITE_VTAB");
  return it;
}

// Every item row of the upload, or nullopt when some row cannot be read (a missing
// field, a text that is not a number): the row-by-row intake then fails at that row
// exactly as it always has.
std::optional<std::vector<ItemRow>> readItems(const MemTable& memAuxiliar) {
  std::vector<ItemRow> items;
  items.reserve(memAuxiliar.rows.size());
  try {
    for (size_t r = 0; r < memAuxiliar.rows.size(); ++r) items.push_back(readItem(UploadRow(memAuxiliar, r)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return items;
}

// Binds element `i` of the item insert's eleven parameters from one item row.
void bindItem(Query& q, int i, const std::string& xIDPED, const ItemRow& it) {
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

// ---------------------------------------------------------------------------
// Product rows locked in one order
//
// Every writer of this program, in every process on the database, locks the
// product rows of an upload at the start of its unit of work, in one order (by
// product number), so two uploads never hold one row each while waiting for the
// other's. Keys that are not plain integers are left to the reservation's own lock.

// The upload's product keys that are plain integers, without repeats, in ascending order.
std::vector<std::string> lockOrder(const MemTable& memAuxiliar) {
  std::vector<std::pair<long long, std::string>> keys;
  const int field = memAuxiliar.fieldIndex("ITE_IDPRO");
  if (field < 0) return {};
  for (const auto& row : memAuxiliar.rows) {
    const auto& v = row[size_t(field)];
    if (!v || v->text.empty()) continue;
    long long id = 0;
    const char* end = v->text.data() + v->text.size();
    const auto r = std::from_chars(v->text.data(), end, id);
    if (r.ec == std::errc() && r.ptr == end) keys.emplace_back(id, std::to_string(id));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (auto& k : keys) out.push_back(std::move(k.second));
  return out;
}

// Rows locked by one statement, at most this many.
constexpr size_t kLockBlockRows = 100;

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

// Locks the product rows of `sortedKeys` in their order, inside the slot's open unit
// of work. A key the product column cannot hold locks nothing here: the reservation
// reports it as it always has.
void lockProducts(Slot& slot, const std::vector<std::string>& sortedKeys) {
  Query& pro = slot.fQRY_PRO;
  for (size_t first = 0; first < sortedKeys.size(); first += kLockBlockRows) {
    const size_t count = std::min(kLockBlockRows, sortedKeys.size() - first);
    pro.sqlClear();
    pro.sqlAdd(lockBlockSql(count));
    for (size_t i = 0; i < count; ++i) pro.bindAt(int(i), Value::text(sortedKeys[first + i]));
    try {
      pro.execute();
    } catch (const DbError& e) {
      if (e.fault() != DbFault::other) throw;
      return;  // a failed statement changes nothing; the unit of work goes on
    }
  }
  pro.sqlClear();
}

// ---------------------------------------------------------------------------
// The unit of work

// The item insert and the stock reservations of an upload, one statement after
// another, as the intake has always run them: per item a locked read of its stock
// row and an update, then the insert of every item.
bool itemsRowByRow(Slot& slot, const std::vector<std::string>& lockKeys, const MemTable& memAuxiliar,
                   const std::string& xIDPED) {
  const size_t n = memAuxiliar.rows.size();
  Transaction tx(slot);
  lockProducts(slot, lockKeys);
  Query& q = slot.fQRY_SQL;
  q.close();
  q.sqlClear();
  q.sqlAdd(kInsertItem);
  q.setArraySize(int(n));
  for (size_t r = 0; r < n; ++r) {
    const ItemRow it = readItem(UploadRow(memAuxiliar, r));
    bindItem(q, int(r), xIDPED, it);

    // The stock reservation: read the stored quantities under a row lock, then write the new ones.
    Query& pro = slot.fQRY_PRO;
    pro.sqlClear();
    pro.sqlAdd(kSelectStock);
    pro.bind("IDPRO", Value::text(it.product));
    pro.open();
    const double reserved = (pro.eof() ? 0.0 : pro.asDouble("PROD_SLC")) + it.quantity;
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
std::optional<bool> itemsInBlocks(Slot& slot, const std::vector<std::string>& lockKeys,
                                  const std::vector<ItemRow>& items, const std::string& xIDPED) {
  const size_t n = items.size();
  Transaction tx(slot);
  lockProducts(slot, lockKeys);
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
  fillMemAuxiliar(memAuxiliar, AItem, size_t(db.dm.settings().maxUploadRows), unitPath, 373,
                  {"ITE_IDPRO", "ITE_VUNIT", "ITE_QTD", "ITE_SUB", "ITE_PROMOCAO", "ITE_DESCONTO", "ITE_TABX",
                   "ITE_VTAB"});
  // The order number is bound as text for the database to convert; only a plain
  // decimal number is passed on (the engine would take "0x10" for 16).
  if (!xIDPED.empty() && !plainDecimal(xIDPED)) throw notANumber(xIDPED);
  const std::optional<std::vector<ItemRow>> items = readItems(memAuxiliar);
  const std::vector<std::string> lockKeys = lockOrder(memAuxiliar);
  return runWrite(db, [&](Slot& slot) {
    const StatementRelease release(slot);
    // The batched unit of work stores exactly what the row-by-row one stores. When
    // it fails it has changed nothing (its transaction is rolled back), and the
    // row-by-row one runs instead, so a failing upload ends with the same error at
    // the same row as it always has. A lost connection or a busy row is answered
    // at once, as the row-by-row unit would answer it.
    if (items && !items->empty()) {
      try {
        if (const std::optional<bool> done = itemsInBlocks(slot, lockKeys, *items, xIDPED)) return *done;
      } catch (const DbError& e) {
        if (!slot.connected()) throw;
        if (e.fault() != DbFault::other) throw DbError(withoutBlockContext(e.what()), e.sqlCode(), e.fault());
      }
    }
    return itemsRowByRow(slot, lockKeys, memAuxiliar, xIDPED);
  });
}

}  // namespace vendas::intake
