// A lease: one slot of the database module's pool, lent to one operation.
#pragma once

#include <chrono>
#include <string>
#include <utility>

namespace vendas {

class Slot;
class TDM;

using Deadline = std::chrono::steady_clock::time_point;

// What a lease is for. Writers (uploads, acknowledgements, device registration)
// get all slots but one, so a reader (a download) always finds a slot even while
// every writer is busy. A writer's transactions never wait inside the database for
// a row another transaction holds: the engine answers at once (DbFault::rowHeld)
// and the call waits for the row without its attachment (runWrite).
enum class LeaseUse { read, write };

// Exclusive use of one slot (TDM::lease); returns it to the pool when destroyed.
// The holder may use the slot, its two queries and a Transaction on it, from one
// thread at a time, and nothing else of the module but its public members; a lease
// is never shared between threads. Moves, never copies.
class Lease {
 public:
  Lease(TDM& owner, Slot* slot, LeaseUse use, std::string client)
      : owner_(&owner), slot_(slot), use_(use), client_(std::move(client)) {}
  Lease(Lease&& o) noexcept
      : owner_(o.owner_), slot_(std::exchange(o.slot_, nullptr)), use_(o.use_), client_(std::move(o.client_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();  // TDM.cpp
  Slot* operator->() const { return slot_; }
  Slot& operator*() const { return *slot_; }

 private:
  TDM* owner_;
  Slot* slot_;
  LeaseUse use_;
  std::string client_;
};

}  // namespace vendas
