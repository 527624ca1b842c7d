// A unit of work on a leased slot: it starts by ending whatever auto-commit
// started, holds the slot's transaction until commit() and rolls it back otherwise.
#include "data/Transaction.h"

#include <optional>

#include "data/TDMInternal.h"

namespace vendas {

Transaction::Transaction(Slot& slot) : slot_(slot) {
  slot_.fQRY_SQL.close();
  slot_.fQRY_PRO.close();
  slot_.statementDone();  // ends an auto-started transaction
  slot_.transaction();
  slot_.explicitTx_ = true;
}

Transaction::~Transaction() {
  if (open_) {
    try {
      rollback();
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  if (!open_) return;
  slot_.fQRY_SQL.close();
  slot_.fQRY_PRO.close();
  open_ = false;
  slot_.explicitTx_ = false;
  if (!slot_.inTransaction()) throw DbError("The transaction was lost before commit");
  if (std::optional<DbError> failure = slot_.endTransaction(true)) {
    if (failure->fault() == DbFault::connectionLost) slot_.disconnect();
    throw *failure;
  }
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  slot_.fQRY_SQL.invalidate();
  slot_.fQRY_PRO.invalidate();
  slot_.explicitTx_ = false;
  slot_.endTransaction(false);
}

}  // namespace vendas
