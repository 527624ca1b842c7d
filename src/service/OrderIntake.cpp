#include "service/OrderIntake.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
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
// locks the stripes of all its products (in stripe order, so two uploads cannot
// deadlock) for the whole of its transaction.
constexpr size_t kStripes = 64;
std::array<std::mutex, kStripes> gStockStripes;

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
  const std::optional<MemValue>& value(const char* field) const {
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
  // Lock conflicts and deadlocks with other writers of the same rows.
  return e.sqlCode() == -913 || e.sqlCode() == -901 || e.sqlCode() == -615;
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

bool PutItens(TDM& dm, MemTable& memAuxiliar, TFDJSONDataSets* AItem, const std::string& xIDPED,
              const std::string& unitPath) {
  fillMemAuxiliar(memAuxiliar, AItem, unitPath, 373);
  const size_t n = memAuxiliar.rows.size();

  // The stripes of every product of the upload, locked in order for the whole unit of work.
  std::vector<size_t> stripes;
  if (int key = memAuxiliar.fieldIndex("ITE_IDPRO"); key >= 0) {
    for (const auto& r : memAuxiliar.rows)
      stripes.push_back(std::hash<std::string>{}(r[size_t(key)] ? r[size_t(key)]->text : std::string()) % kStripes);
    std::sort(stripes.begin(), stripes.end());
    stripes.erase(std::unique(stripes.begin(), stripes.end()), stripes.end());
  }
  std::vector<std::unique_lock<std::mutex>> locks;
  for (size_t s : stripes) locks.emplace_back(gStockStripes[s]);

  Lease lease = dm.lease();
  return withRetry([&] {
    Transaction tx(*lease);
    Query& q = lease->fQRY_SQL;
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
      Query& pro = lease->fQRY_PRO;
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
    lease->CommitRetaining();
    return false;
  });
}

}  // namespace vendas::intake
