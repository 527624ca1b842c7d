// What each client holds of the capacity all clients share, so that one address
// cannot take it from the others. A client is counted under its clientKey; a
// ClientTally counts what each key holds of one capacity under a cap per key; the
// listener counts its connections and the memory of bodies and replies
// (MemoryBudget) with it, the web module pool its modules. What goes beyond a
// capacity or a share of it is answered 500 with kPoolBusyMessage (memory: 503,
// see MemoryBudget).
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vendas {

// The text of the 500 answer to a connection or request beyond a capacity or
// beyond its client's share of it: the web module pool's own message.
inline constexpr char kPoolBusyMessage[] =
    "Maximum number of concurrent connections exceeded.  Please try again later";

// The key under which connections of one client are counted: the address itself
// for IPv4, its /64 prefix for IPv6 (one subscriber's usual share). "" (counted
// for no client, so not capped) for this machine's own 127.0.0.1 and ::1: that is
// where a reverse proxy in front of the server connects from, and it caps its own
// clients.
std::string clientKey(const std::string& address);

// What each client holds of one capacity, none more than `cap`. The key "" (a
// client that caps no share) always fits and is not counted. A key holding
// nothing has no entry, so the tally stays as small as the clients being served.
// REQUIRES: its owner serialises the calls (it holds no lock of its own).
template <class Count>
class ClientTally {
 public:
  explicit ClientTally(Count cap) : cap_(cap) {}

  // Adds `amount` to what the client holds; false, adding nothing, when that would
  // take it past the cap.
  bool take(const std::string& key, Count amount) {
    if (key.empty()) return true;
    const auto it = held_.find(key);
    const Count mine = it == held_.end() ? Count{} : it->second;
    if (mine + amount > cap_) return false;
    if (it == held_.end()) held_.emplace(key, amount);
    else it->second += amount;
    return true;
  }

  // Gives `amount` back (never more than the client holds).
  void give(const std::string& key, Count amount) {
    const auto it = held_.find(key);
    if (it == held_.end()) return;
    it->second -= std::min(it->second, amount);
    if (it->second == Count{}) held_.erase(it);
  }

  Count held(const std::string& key) const {
    const auto it = held_.find(key);
    return it == held_.end() ? Count{} : it->second;
  }

 private:
  Count cap_;
  std::unordered_map<std::string, Count> held_;
};

// The memory of request bodies and replies in flight: all together at most
// `total` bytes, and for one client a quarter of it. Bytes are counted as they are
// received or produced, never as a client announces them. Thread-safe.
class MemoryBudget {
 public:
  static constexpr uint64_t kClientShare = 4;  // one client holds at most total / kClientShare

  explicit MemoryBudget(uint64_t total) : total_(total), share_(total / kClientShare), byClient_(share_) {}

  // Reserves `bytes` more for that client; nullptr when reserved, otherwise the
  // refusal's message (and nothing reserved).
  const char* reserve(const std::string& key, uint64_t bytes);
  // Gives back what was reserved.
  void release(const std::string& key, uint64_t bytes);
  // The most one client may hold ("": the whole budget).
  uint64_t share(const std::string& key) const { return key.empty() ? total_ : share_; }
  uint64_t used() const;
  // The most it held at once.
  uint64_t peak() const;

 private:
  mutable std::mutex mutex_;
  const uint64_t total_;
  const uint64_t share_;
  uint64_t used_ = 0;
  uint64_t peak_ = 0;
  ClientTally<uint64_t> byClient_;
};

// What one request holds of the budget (its body as it grows, then the room for
// its reply and what its call builds), given back when it ends. Thread-safe: the
// call counts on its own thread what it builds while the connection may close.
class Reservation {
 public:
  Reservation() = default;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { release(); }

  // From now on reserves from `budget` for that client; until then reserves nothing.
  void bind(MemoryBudget& budget, const std::string& key) {
    budget_ = &budget;
    key_ = key;
  }
  bool bound() const { return budget_ != nullptr; }
  // Makes sure `bytes` are held; the refusal's message when the budget (or the
  // client's share) has no room, holding what it held before.
  const char* cover(uint64_t bytes);
  // Holds at most `bytes` from now on, giving back the rest.
  void shrink(uint64_t bytes);
  uint64_t held() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  void release();

 private:
  mutable std::mutex mutex_;
  MemoryBudget* budget_ = nullptr;
  std::string key_;
  uint64_t bytes_ = 0;
};

}  // namespace vendas
