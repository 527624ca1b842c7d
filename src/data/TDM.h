// The database module: the one way the program reaches the ERP's Firebird database.
//
// TDM holds the connection parameter set and a small pool of attachments to the
// same database. Each pooled attachment (a Slot, data/Slot.h) carries its own
// transaction and its own pair of statement objects, fQRY_SQL and fQRY_PRO
// (data/Query.h). A remote operation leases one slot for the whole of its work
// (TDM::lease, data/Lease.h), so no other request can interleave on its statements
// or its transaction; to that caller the slot behaves like the single connection
// of the classic design: statement text replacement rebuilds the parameter list,
// opening a statement auto-connects, statements run in auto-commit at read
// committed, and CommitRetaining does nothing when nothing is active. Operations
// that must be all-or-nothing open an explicit Transaction (data/Transaction.h);
// write calls run through runWrite (data/WriteDeadline.h).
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
#include <string>
#include <thread>
#include <vector>

#include "data/ConnectionParams.h"
#include "data/DbError.h"
#include "data/Lease.h"
#include "data/Query.h"
#include "data/Settings.h"
#include "data/Slot.h"

namespace vendas {

// Threads: every public member may be called from any thread, a lease holder's
// too (but a holder that waits for a second lease may wait for itself).
// mutex_ guards params_, generation_, free_, waiters_ (and the slot handed to each
// waiter), nextOrder_, heldBy_, writers_, waitsStopped_, lastUsed_, sink_ and
// closing_; handedOut_ (a slot handed out, or the waits stopped) and closerWake_
// (the end) wait on it. slots_ and settings_ are fixed when the module is built
// and read without it; closer_ is the module's own thread, joined by ~TDM. No
// slot's attachment is opened or closed while mutex_ is held: slots leave the free
// list first, and a slot out of the free list belongs to its lease holder (or to
// the member of the module that took it out to close it).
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

}  // namespace vendas
