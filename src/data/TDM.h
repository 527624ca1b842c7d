// The database module: the one way the program reaches the ERP's Firebird database.
//
// TDM holds the connection parameter set and a small pool of attachments to the
// same database. Each pooled attachment ("slot") carries its own transaction and
// its own pair of statement objects, fQRY_SQL and fQRY_PRO. A remote operation
// leases one slot for the whole of its work (TDM::lease), so no other request can
// interleave on its statements or its transaction; to that caller the slot behaves
// like the single connection of the classic design: statement text replacement
// rebuilds the parameter list, opening a statement auto-connects, statements run in
// auto-commit at read committed, and CommitRetaining does nothing when nothing is
// active. Operations that must be all-or-nothing open an explicit Transaction.
//
// Text crosses this interface as UTF-8. The wrapper converts to and from the
// database's single-byte character set (WIN1252 by default, see db_charset), except
// for the raw row access that the dataset-image writer uses, which hands out the
// stored bytes unchanged.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "data/Settings.h"
#include "data/Value.h"

namespace vendas {

// What kind of failure the engine reported, read from its error codes (not from the
// SQL code, which is the same -913 for a deadlock, an update conflict and a lock
// time-out).
enum class DbFault {
  other,
  connectionLost,  // the attachment is gone and must be opened again
  lockTimeout,     // a row stayed locked by another transaction for the whole wait
  deadlock,        // two writers waited on each other; the engine cancelled this one
  updateConflict,  // another transaction changed the row and committed while this one waited
};

// A database or module failure; what() is the message the client or operator sees.
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, int sqlCode = 0, DbFault fault = DbFault::other,
                   std::vector<intptr_t> engineCodes = {})
      : std::runtime_error(message), sqlCode_(sqlCode), fault_(fault), engineCodes_(std::move(engineCodes)) {}
  int sqlCode() const { return sqlCode_; }
  DbFault fault() const { return fault_; }
  // The engine's error codes, first to last; empty for a failure of the module itself.
  const std::vector<intptr_t>& engineCodes() const { return engineCodes_; }
  // Lost a race with another writer that has finished: the statement was undone,
  // and running the unit of work again from its start gives the result it would
  // have had if it had started after the other writer.
  bool lostRace() const { return fault_ == DbFault::deadlock || fault_ == DbFault::updateConflict; }

 private:
  int sqlCode_;
  DbFault fault_;
  std::vector<intptr_t> engineCodes_;
};

// Runs a unit of work (a callable that opens, and commits, its own transaction) and
// runs it again from its start when it lost a race with another writer, at most
// `attempts` times in all. Every other failure, a lock time-out included, is thrown
// at once: waiting again would double the bounded wait.
template <typename Work>
auto runRetryingLostRaces(Work&& work, int attempts = 3) {
  for (int attempt = 1;; ++attempt) {
    try {
      return work();
    } catch (const DbError& e) {
      if (attempt >= attempts || !e.lostRace()) throw;
    }
    // The first retry runs at once: the row was just freed by the writer that won.
    // Later ones wait a few random milliseconds, so two losers do not collide again.
    if (attempt > 1)
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::chrono::steady_clock::now().time_since_epoch().count() % 8));
  }
}

// ---------------------------------------------------------------------------
// Connection parameter set: ordered name=value entries.

class ConnectionParams {
 public:
  // Sets name=value; an empty value removes the entry. Names compare ignoring case.
  void set(const std::string& name, const std::string& value);
  // The value of an entry, or "" when absent.
  std::string get(const std::string& name) const;
  bool has(const std::string& name) const;
  void clear() { entries_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool operator==(const ConnectionParams&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// ---------------------------------------------------------------------------
// Column description of an open result, free of Firebird headers.

enum class SqlType {
  Text,       // CHAR(n): fixed length, blank padded
  VarText,    // VARCHAR(n)
  Short,      // SMALLINT storage (scale may be negative)
  Long,       // INTEGER storage
  Int64,      // BIGINT storage
  Float,
  Double,
  Date,       // days since 1858-11-17 (int32)
  Time,       // 1/10000 s since midnight (uint32)
  Timestamp,  // Date then Time
  Blob,
  Boolean,
  Other
};

struct ColumnInfo {
  std::string name;      // the alias as the client sees it
  std::string field;     // base column name ("" for expressions)
  std::string relation;  // base table name ("" for expressions)
  SqlType type = SqlType::Other;
  int subType = 0;     // blob subtype, or 1/2 for NUMERIC/DECIMAL
  int scale = 0;       // 0 or negative
  unsigned length = 0; // bytes of the value as described
  unsigned charSet = 0;// Firebird character set id (0 NONE, 1 OCTETS, 4 UTF8, 53 WIN1252, ...)
  bool nullable = false;
  bool dbKey = false;  // RDB$DB_KEY
};

// One column of the current row, as the raw fetched bytes.
//   Text:    data/size are the stored bytes (CHAR includes its blank padding)
//   VarText: data/size are the stored bytes
//   numbers: data points at the little-endian storage; size is its width
//   Date/Time/Timestamp: data points at the Firebird encoding (see SqlType)
//   Blob:    use Query::readBlob
// What a numeric column stores: its storage type, its scale and its declared
// precision (digits of a NUMERIC or DECIMAL; 0 for the types that declare none).
struct ColumnNumber {
  SqlType type = SqlType::Other;  // Short, Long, Int64, Float or Double
  int scale = 0;                  // 0 or negative
  int precision = 0;
};

struct RawField {
  const unsigned char* data = nullptr;
  unsigned size = 0;
  bool null = true;
};

class Slot;

// A statement object (FireDAC-query-like). Belongs to one slot.
//
// Threads: none of its own and no lock. Only the thread that holds its slot's Lease
// touches it (TDM::lease hands a slot to one holder at a time), so its text,
// parameters and result are that holder's alone.
class Query {
 public:
  explicit Query(Slot& slot, std::string name);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  const std::string& name() const { return name_; }

  // SQL text: clearing or adding a line closes the open result and rebuilds the
  // parameter list from the colon-prefixed names of the whole text.
  void sqlClear();
  void sqlAdd(const std::string& line);
  void setSql(const std::string& text) { sqlClear(); sqlAdd(text); }
  const std::string& sql() const { return sql_; }

  // Parameters, in the order of their first appearance in the text.
  int paramCount() const { return static_cast<int>(params_.size()); }
  const std::string& paramName(int index) const;
  // One array size for every parameter: each parameter then holds that many values.
  void setArraySize(int n);
  // Binds element `row` (default 0) of a parameter by name (case-insensitive) or position.
  void bind(const std::string& name, Value v, int row = 0);
  void bindAt(int index, Value v, int row = 0);

  // Opens the statement's result (auto-connects; auto-starts a transaction).
  void open();
  // Executes a statement without result; with an array size N > 1 runs it for
  // N rows (times == 0 means the array size).
  void execute(int times = 0);
  void close();
  bool active() const;  // a result is open (possibly already read to its end)

  // Result navigation: after open(), the current row is the first one (eof() if none).
  bool eof() const { return eof_; }
  void next();
  int columnCount() const { return static_cast<int>(columns_.size()); }
  const std::vector<ColumnInfo>& columns() const { return columns_; }
  int columnIndex(const std::string& name) const;  // -1 when absent; case-insensitive
  RawField raw(int column) const;
  // Reads the whole blob of a column of the current row; false when null.
  bool readBlob(int column, std::string& out) const;

  // Conversions of the current row's value of a named column.
  bool isNull(const std::string& column) const;
  std::string asString(const std::string& column) const;  // "" for null
  double asDouble(const std::string& column) const;       // 0 for null
  int64_t asInt(const std::string& column) const;         // 0 for null
  std::string asString(int column) const;
  double asDouble(int column) const;
  int64_t asInt(int column) const;

  // Primary-key column names of a table (upper case), cached per slot.
  const std::vector<std::string>& primaryKey(const std::string& table);

 private:
  friend class Slot;
  friend class Transaction;
  struct Impl;
  void invalidate();  // connection closed under us
  bool cursorOpen() const;  // rows remain to be fetched from the database
  void parseParams();
  void ensurePrepared();
  // Puts the texts bound to numeric parameters in rows [0, rows) through the number rule.
  void applyNumberRule(int rows);
  [[noreturn]] void resultFailed(const DbError& error);  // closes the result, tells the slot, throws

  Slot& slot_;
  std::string name_;
  std::string sql_;
  std::vector<std::string> params_;            // unique names, first-appearance order
  std::vector<int> paramPositions_;            // each placeholder -> index in params_
  std::vector<std::vector<Value>> values_;     // [param][row]
  int arraySize_ = 1;
  std::vector<ColumnInfo> columns_;
  bool eof_ = true;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// One pooled attachment with its transaction and its two statement objects.
//
// Threads: no lock of its own. A slot is either in the module's free list, where
// only the module touches it (under TDM::mutex_, or taken out of the list while it
// closes), or leased, where only the lease holder's thread does. Its generation is
// compared with the module's (read under TDM::mutex_) when a lease begins and ends.

class Transaction;

class Slot {
 public:
  explicit Slot(class TDM& owner, int id);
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
  void* attachment();   // IAttachment*, connecting as needed
  void* transaction();  // ITransaction*, starting an auto-commit one as needed
  void statementDone(); // commits an auto-started transaction when nothing is open
  void statementFailed();
  void checkGeneration();

  class TDM& owner_;
  int id_;
  // From the module's settings: the longest wait for a locked row, and whether
  // text of character set NONE is already UTF-8 (db_charset UTF8).
  const int lockTimeoutS_;
  const bool noneIsUtf8_;
  uint64_t generation_ = 0;
  bool explicitTx_ = false;
  std::unique_ptr<Impl> impl_;
};

// A unit of work on a leased slot: every statement runs in it until commit();
// leaving the scope without commit() rolls it back.
class Transaction {
 public:
  explicit Transaction(Slot& slot);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  void rollback();

 private:
  Slot& slot_;
  bool open_ = true;
};

// What a lease is for. Writers (uploads and acknowledgements, which may wait for
// rows another transaction holds) get all slots but one, so a reader (a download)
// always finds a slot even while every writer waits for a lock.
enum class LeaseUse { read, write };

// Exclusive use of one slot; returns it to the pool when destroyed. The holder may
// use the slot, its two queries and a Transaction on it, from one thread at a time,
// and nothing else of the module but its public members; a lease is never shared
// between threads.
class Lease {
 public:
  Lease(class TDM& owner, Slot* slot, LeaseUse use) : owner_(&owner), slot_(slot), use_(use) {}
  Lease(Lease&& o) noexcept : owner_(o.owner_), slot_(std::exchange(o.slot_, nullptr)), use_(o.use_) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Slot* operator->() const { return slot_; }
  Slot& operator*() const { return *slot_; }

 private:
  class TDM* owner_;
  Slot* slot_;
  LeaseUse use_;
};

// ---------------------------------------------------------------------------
// The module: the parameter set and the pool.
//
// Threads: every public member may be called from any thread. mutex_ guards
// params_, generation_, free_, writers_, lastUsed_, sink_ and closing_; available_
// (slots returned) and closerWake_ (the end) wait on it. slots_ and settings_ are
// fixed when the module is built and read without it. No slot's attachment is
// opened or closed while mutex_ is held: slots leave the free list first.
class TDM {
 public:
  // The module of an installation: its pool size, idle time, credentials,
  // character set, lock time-out, root and upload limit come from `settings`,
  // kept unchanged for the module's life.
  explicit TDM(Settings settings);
  ~TDM();
  TDM(const TDM&) = delete;
  TDM& operator=(const TDM&) = delete;

  // The connection parameter set of fdcConexao. Setting a parameter closes every
  // idle attachment (and their results) without error; leased ones reconnect on release.
  void setParam(const std::string& name, const std::string& value);
  ConnectionParams params() const;
  // Rebuilds the parameter set in its fixed order: DriverID, Server, Database,
  // User_name, Password (from the settings), in one step. Callers connect afterwards.
  // A leased slot keeps its attachment until its lease ends, so no unit of work is
  // split by the change.
  void rebuildParams(const std::string& server);
  void connect();   // makes the connection active (one slot connected); throws DbError
  // The one connect sequence of the program (start-up, Start, the settings dialog's
  // test): rebuildParams(server), then connect(). Throws DbError.
  void connectTo(const std::string& server);
  void disconnect();
  bool connected() const;

  // Borrows a slot for one operation; waits while all are leased (for a writer:
  // while all that writers may have are leased).
  Lease lease(LeaseUse use = LeaseUse::read);
  const Settings& settings() const { return settings_; }
  // The fixed database path: <root>/DADOS/VENTORAX.FDB.
  std::string databasePath() const;

  // Helpers of the classic single-connection module; each leases a slot itself.
  static std::string NomeComputador();
  int32_t fPegarGenerator(const std::string& xGen);
  // The control value of a code; on any error reports it through the message sink
  // ("Erro ao Conectar banco de dados") and returns "".
  std::string fControleServer(const std::string& xCODIGO);
  // Reads or writes the connection file ("Conexão.ini" in the parent of the current dir).
  static std::string LerIni(bool Gravar, const std::string& Chave1, const std::string& Chave2,
                            const std::string& ValorPadrao);
  static std::string connectionFilePath();

  // Where fControleServer's message goes (the window shows it; headless logs it).
  void setMessageSink(std::function<void(const std::string&)> sink);

  uint64_t generation() const;

  // Closes the idle attachments that nobody has used for at least `unused`; the
  // next lease opens them again. Returns how many were closed. A thread of the
  // module calls it by itself with the db_idle_close_s setting.
  int closeIdle(std::chrono::steady_clock::duration unused);

 private:
  friend class Lease;
  friend class Slot;
  void release(Slot* slot, LeaseUse use);
  // Replaces the whole parameter set and closes the idle attachments.
  void replaceParams(const ConnectionParams& params);
  // Starts a new connection generation and takes every free slot out of the pool
  // (leased ones reconnect when their lease ends). REQUIRES: mutex_ held.
  std::vector<Slot*> startGeneration();
  // Closes the attachments of `taken`, slots kept out of the free list meanwhile so
  // no lease gets one half closed, then returns them and wakes the waiting leases.
  // REQUIRES: mutex_ not held.
  void closeAndReturn(const std::vector<Slot*>& taken);
  int writerSlots() const { return std::max(1, int(slots_.size()) - 1); }
  void showMessage(const std::string& text);

  const Settings settings_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  ConnectionParams params_;
  uint64_t generation_ = 1;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  int writers_ = 0;  // slots leased for writing
  std::function<void(const std::string&)> sink_;
  std::vector<std::chrono::steady_clock::time_point> lastUsed_;  // by slot id

  // Closes attachments left unused for the setting's time; ends with the module.
  void idleCloser(std::chrono::seconds unused);
  std::condition_variable closerWake_;
  bool closing_ = false;
  std::thread closer_;
};


}  // namespace vendas
