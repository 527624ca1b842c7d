// One pooled attachment of the database module with its transaction and its two
// statement objects. Free of Firebird headers (their interfaces are only named).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "data/Column.h"
#include "data/DbError.h"
#include "data/Query.h"

namespace Firebird {
class IAttachment;
class ITransaction;
}  // namespace Firebird

namespace vendas {

class TDM;

// Threads: no lock of its own. A slot is either in the module's free list, where
// only the module touches it (under TDM::mutex_, or taken out of the list while it
// closes), or leased, where only the lease holder's thread does: the holder may use
// its two queries, CommitRetaining, fPegarGenerator, numericColumn and a
// Transaction on it. Its generation is compared with the module's (read under
// TDM::mutex_) when a lease begins and ends.
class Slot {
 public:
  explicit Slot(TDM& owner, int id);
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  Query fQRY_SQL;
  Query fQRY_PRO;

  int id() const { return id_; }
  // Connects with the module's current parameters when not connected or stale.
  void connect();
  void disconnect();  // commits an active transaction, closes every result
  bool connected() const;

  // Commits the active transaction keeping its context; nothing when none is active.
  void CommitRetaining();
  // The current value of a generator without advancing it.
  int32_t fPegarGenerator(const std::string& xGen);
  // The numeric type of a table's column, read once per attachment; nullopt when
  // the column does not exist or is not numeric. Names compare in upper case.
  std::optional<ColumnNumber> numericColumn(const std::string& table, const std::string& column);
  bool inTransaction() const;

 private:
  friend class Query;
  friend class Transaction;
  friend class TDM;
  struct Impl;
  Firebird::IAttachment* attachment();    // connecting as needed
  Firebird::ITransaction* transaction();  // starting an auto-commit one as needed
  // Commits (rolling back when the commit fails) or rolls back the transaction;
  // it is gone afterwards. Returns the error of a commit that failed.
  std::optional<DbError> endTransaction(bool commit);
  void statementDone(); // commits an auto-started transaction when nothing is open
  void statementFailed();
  void checkGeneration();

  TDM& owner_;
  const int id_;
  // From the module's settings: the longest wait for a locked row, and whether
  // text of character set NONE is already UTF-8 (db_charset UTF8).
  const int lockTimeoutS_;
  const bool noneIsUtf8_;
  uint64_t generation_ = 0;
  bool explicitTx_ = false;  // a Transaction is open on the slot
  // The slot is leased for writing: its transactions do not wait for locked rows
  // (set by TDM::lease under its mutex, before the holder gets the slot).
  bool noWait_ = false;
  std::unique_ptr<Impl> impl_;  // the engine objects and caches (TDMInternal.h)
};

}  // namespace vendas
