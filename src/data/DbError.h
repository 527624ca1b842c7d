// What a failure of the database module looks like to its callers: DbError, the
// kind of failure the engine reported (DbFault) and the messages of the waits that
// gave up. Free of Firebird headers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
// A value: any thread may read it.
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, int sqlCode = 0, DbFault fault = DbFault::other,
                   std::vector<intptr_t> engineCodes = {})
      : std::runtime_error(message), sqlCode_(sqlCode), fault_(fault), engineCodes_(std::move(engineCodes)) {}
  int sqlCode() const { return sqlCode_; }
  DbFault fault() const { return fault_; }
  // The engine's error codes, first to last; empty for a failure of the module itself.
  const std::vector<intptr_t>& engineCodes() const { return engineCodes_; }
  // Lost a race with another writer that has finished while this one waited for
  // its row (the statement was undone; the row is now free).
  bool lostRace() const { return fault_ == DbFault::deadlock || fault_ == DbFault::updateConflict; }
  // Met a row that another transaction holds or has just changed: the statement was
  // undone, and running the unit of work again from its start, once that row is
  // free, gives the result it would have had if it had started after the other
  // writer. A unique key met in a transaction that does not wait counts too: the
  // engine reports a key another transaction is still storing exactly as one it
  // has stored, and the keys the intakes insert are drawn afresh by each run.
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
inline std::string rowWaitGaveUpMessage(int timeoutS) {
  return "Gave up after waiting " + std::to_string(timeoutS) +
         " s for a row that another transaction holds; nothing was stored. Try again.";
}

// The start of the error of a call whose wait for a row or an attachment the
// server's stop ended (TDM::stopWaits).
inline constexpr const char* kStoppingMessage = "The server is stopping";

}  // namespace vendas
