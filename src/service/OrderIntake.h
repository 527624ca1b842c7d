// Order intake: the header upload (PutPedido) and the item upload with stock
// reservation (PutItens). Each upload is one unit of work: every row is stored, and
// every reservation made, or nothing is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/wire/MemTable.h"
#include "service/wire/TFDJSONDataSets.h"

namespace vendas {

struct DbCaller;

namespace intake {

extern const char* const kInsertPedido;
extern const char* const kInsertItem;
extern const char* const kSelectStock;
extern const char* const kUpdateStock;
// The header insert that hands back the order number of each row it stores.
extern const std::string kInsertPedidoReturning;

// The statements of the intake's unit of work besides the inserts, so that a
// measurement can run exactly what the intake runs.
extern const char* const kLockRepresentative;  // :ID, WITH LOCK
extern const char* const kFindStoredHeader;    // a header an earlier call stored
extern const char* const kLockOrder;           // :ID, WITH LOCK
extern const char* const kStoredItems;         // :NR
// Rows one block statement locks or reserves, at most.
inline constexpr size_t kLockBlockRows = 100;
inline constexpr size_t kReserveBlockRows = 100;
// An EXECUTE BLOCK that locks the G_PROD rows of `count` keys (K0..), in order.
std::string lockBlockSql(size_t count);
// An EXECUTE BLOCK that reserves the stock of `count` items (K0, Q0, K1, Q1, ...),
// answering one row RESERVED 1, or RESERVED 0 with nothing changed when the stock
// columns need the row-by-row reservation.
std::string reserveBlockSql(size_t count);

// The price-table code of the mobile application, compared exactly.
int32_t PriceTableIndex(const std::string& code);
std::string PriceTableName(const std::string& code);

// Stores the order headers of the list's one dataset and answers the order number.
// `unitPath` names the source unit in the assertion message.
int32_t PutPedido(const DbCaller& db, MemTable& memAuxiliar, TFDJSONDataSets* APed, const std::string& unitPath);
// Stores the items of the list's one dataset under xIDPED and reserves their stock.
bool PutItens(const DbCaller& db, MemTable& memAuxiliar, TFDJSONDataSets* AItem, const std::string& xIDPED,
              const std::string& unitPath);

}  // namespace intake
}  // namespace vendas
