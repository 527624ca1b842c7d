// The threads that run the calls, shared fairly between client addresses.
//
// At most `threads` calls run at once, and one client (a clientKey) runs at most
// half of them. When a thread frees, the waiting call of the client with the
// fewest calls running goes next (ties: the one waiting longest), so a client that
// keeps many calls going takes turns with one that sends a single call instead of
// crowding it out. A call waits at most until its deadline; then it is refused
// (its `refuse` runs instead). The key "" (this machine) has no cap of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vendas {

class CallPool {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `threads` threads. REQUIRES: threads >= 1.
  explicit CallPool(int threads);
  // Ends the threads once they are idle (see stop); never waits for them.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues a call of that client: `run` runs on a pool thread, or `refuse` runs
  // (on a pool thread) when the deadline passes first or the pool stops.
  void submit(const std::string& key, Clock::time_point deadline, std::function<void()> run,
              std::function<void()> refuse);
  // Runs a call of that client on the calling thread, counted as running like
  // the pool's own, when it may start at once: the client is under its share, a
  // thread's place is free and no call waits for one. False (running nothing)
  // otherwise, or once stopped. For calls that wait for nothing.
  bool runNow(const std::string& key, const std::function<void()>& run);
  // No more calls run: the waiting ones are refused, the running ones finish.
  void stop();

  // Calls running now (for tests and the stop).
  int running() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vendas
