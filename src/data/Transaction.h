// A unit of work on a leased slot, all or nothing.
#pragma once

namespace vendas {

class Slot;

// Every statement of the slot runs in it until commit(); leaving the scope without
// commit() rolls it back. Threads: the lease holder's, like the slot it works on.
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

}  // namespace vendas
