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
#include <list>
#include <map>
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
  rowHeld,         // a transaction that does not wait found a row another one holds
  deadlock,        // two writers waited on each other; the engine cancelled this one
  updateConflict,  // another transaction changed the row and committed while this one waited
  keyTaken,        // an insert met its unique key in a row another transaction stored or is storing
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
  // Met a row that another transaction holds or has just changed: the statement was
  // undone, and running the unit of work again from its start, once that row is
  // free, gives the result it would have had if it had started after the other
  // writer. A unique key met in a transaction that does not wait counts too: the
  // engine reports a key another transaction is still storing exactly as one it
  // has stored, and the keys the intakes insert are drawn afresh by each run.
  // Lost a race with another writer that has finished while this one waited for
  // its row (the statement was undone; the row is now free).
  bool lostRace() const { return fault_ == DbFault::deadlock || fault_ == DbFault::updateConflict; }
  bool rowBusy() const {
    return fault_ == DbFault::rowHeld || fault_ == DbFault::lockTimeout || fault_ == DbFault::deadlock ||
           fault_ == DbFault::updateConflict || fault_ == DbFault::keyTaken;
  }

 private:
  int sqlCode_;
  DbFault fault_;
  std::vector<intptr_t> engineCodes_;
};

// The message of a call that waited its whole time (db_lock_timeout_s) for a row
// another transaction holds; the engine's own message follows on the next line.
std::string rowWaitGaveUpMessage(int timeoutS);

// The start of the error of a call whose wait for a row or an attachment the
// server's stop ended (TDM::stopWaits).
inline constexpr const char* kStoppingMessage = "The server is stopping";

using Deadline = std::chrono::steady_clock::time_point;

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
  // The slot is leased for writing: its transactions do not wait for locked rows.
  bool noWait_ = false;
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

// What a lease is for. Writers (uploads, acknowledgements, device registration)
// get all slots but one, so a reader (a download) always finds a slot even while
// every writer is busy. A writer's transactions never wait inside the database for
// a row another transaction holds: the engine answers at once (DbFault::rowHeld)
// and the call waits for the row without its attachment (runWrite).
enum class LeaseUse { read, write };

// Exclusive use of one slot; returns it to the pool when destroyed. The holder may
// use the slot, its two queries and a Transaction on it, from one thread at a time,
// and nothing else of the module but its public members; a lease is never shared
// between threads.
class Lease {
 public:
  Lease(class TDM& owner, Slot* slot, LeaseUse use, std::string client)
      : owner_(&owner), slot_(slot), use_(use), client_(std::move(client)) {}
  Lease(Lease&& o) noexcept
      : owner_(o.owner_), slot_(std::exchange(o.slot_, nullptr)), use_(o.use_), client_(std::move(o.client_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Slot* operator->() const { return slot_; }
  Slot& operator*() const { return *slot_; }

 private:
  class TDM* owner_;
  Slot* slot_;
  LeaseUse use_;
  std::string client_;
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

  // Borrows a slot for one operation of a client (a client key, see DbCaller; ""
  // counts for no client). Waits while no slot is free for it, at most until
  // `deadline` (default: db_lock_timeout_s from now), then throws DbError with a
  // clear message. The fair share: a client key other than "" holds at most
  // shareCap() slots, so one address can never take them all; writers together
  // hold at most all slots but one. A freed slot goes to the waiting lease whose
  // client holds the fewest slots, the longest waiting first among equals.
  Lease lease(LeaseUse use = LeaseUse::read, const std::string& client = "",
              std::optional<Deadline> deadline = std::nullopt);
  int shareCap() const { return std::max(1, int(slots_.size()) - 1); }
  // Leases being waited for now (for tests that wait for a waiter to queue).
  int waitingLeases() const;
  // The server's stop: every wait for a free slot, and every write call's pause
  // before it tries a held row again, ends at once with a "the server is stopping"
  // error (nothing stored), so no call waiting for the ERP holds the stop for its
  // grace time; waits stay stopped until resumeWaits() (the next start).
  void stopWaits();
  void resumeWaits();
  // Sleeps `pause`; false, at once, when the waits are stopped.
  bool pauseUnlessStopped(std::chrono::steady_clock::duration pause);
  int poolSize() const { return static_cast<int>(slots_.size()); }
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
  void release(Slot* slot, LeaseUse use, const std::string& client);
  // A lease waiting for a slot; `slot` is set when one is handed to it.
  struct Waiter {
    LeaseUse use;
    const std::string* client;
    uint64_t order;
    Slot* slot = nullptr;
  };
  // Hands free slots to the waiters that may take them, by the fair-share rule.
  // REQUIRES: mutex_ held.
  void handOut();
  // Puts slots back in the free list and hands them out.
  void giveBack(const std::vector<Slot*>& slots, bool front = false);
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
  std::condition_variable handedOut_;
  std::list<Waiter*> waiters_;
  uint64_t nextOrder_ = 0;
  std::map<std::string, int> heldBy_;  // slots each client key holds
  ConnectionParams params_;
  uint64_t generation_ = 1;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  int writers_ = 0;  // slots leased for writing
  bool waitsStopped_ = false;
  std::function<void(const std::string&)> sink_;
  std::vector<std::chrono::steady_clock::time_point> lastUsed_;  // by slot id

  // Closes attachments left unused for the setting's time; ends with the module.
  void idleCloser(std::chrono::seconds unused);
  std::condition_variable closerWake_;
  bool closing_ = false;
  std::thread closer_;
};

// A request's way to the database module: the module, and the key of the client
// the request serves (the listener's client key: an address, an IPv6 /64; "" for
// none), under which its leases count against that client's fair share; and when
// its request was in whole (a default value: now), from which a write's deadline counts.
struct DbCaller {
  DbCaller(TDM& dm, std::string client = "", Deadline received = {})
      : dm(dm), client(std::move(client)), received(received) {}
  TDM& dm;
  std::string client;
  Deadline received;
};

// The deadline of one write call and the pauses between its attempts.
class WriteDeadline {
 public:
  // `timeoutS` from `start` (a default value: from now).
  explicit WriteDeadline(int timeoutS, Deadline start = {});
  Deadline at() const { return at_; }
  // After an attempt that met a busy row: pauses a little (a few milliseconds at
  // first, growing to 200 ms, never past the deadline), or, once the deadline has
  // come, throws the "gave up" error carrying the engine's message of `last`; when
  // `dm`'s waits are stopped (the server is stopping), throws at once.
  void pauseOrGiveUp(const DbError& last, int attempt, TDM& dm) const;

 private:
  int timeoutS_;
  Deadline at_;
};

// Runs one write call: `work(slot)` runs the call's unit of work on a leased slot,
// opening and committing its own transaction. The call has one deadline,
// db_lock_timeout_s from its start, for everything it waits for. When the unit
// meets a row another transaction holds (or lost a race for it), it has been
// undone; its attachment goes back to the pool, and the unit runs again after a
// short pause while the deadline has time left. At the deadline the call fails
// with the "gave up" message and nothing stored. The wait for an attachment counts
// against the same deadline. Any other failure is thrown at once.
template <typename Work>
auto runWrite(const DbCaller& db, Work&& work) {
  const WriteDeadline deadline(db.dm.settings().dbLockTimeoutS, db.received);
  std::optional<DbError> busy;  // what the last attempt met
  for (int attempt = 0;; ++attempt) {
    {
      std::optional<Lease> lease;
      try {
        lease.emplace(db.dm.lease(LeaseUse::write, db.client, deadline.at()));
      } catch (const DbError&) {
        if (!busy) throw;
        deadline.pauseOrGiveUp(*busy, attempt, db.dm);  // the deadline has come: the row is what held the call up
        throw;
      }
      try {
        return work(**lease);
      } catch (const DbError& e) {
        if (!e.rowBusy()) throw;
        busy = e;
      }
    }
    deadline.pauseOrGiveUp(*busy, attempt, db.dm);
  }
}

}  // namespace vendas
