// A write call's way through the database module: who it serves (DbCaller), its
// one deadline (WriteDeadline) and the loop that runs its unit of work again
// while another writer holds a row it needs (runWrite).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "data/DbError.h"
#include "data/Lease.h"
#include "data/TDM.h"

namespace vendas {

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
