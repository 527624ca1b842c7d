// The operating system's requests to stop the program, taken in one place.
//
// POSIX: SIGINT and SIGTERM. They are blocked in every thread (the object is made
// before any other thread starts, and threads inherit the mask) and taken by one
// thread of this object with sigwait, so no library's handler ever sees them.
// Windows: Ctrl+C, Ctrl+Break, closing the console window, the user logging off and
// the system shutting down (the console's control events), and a stop or shutdown
// from the Service Control Manager (delivered through raise()). The system ends
// the process as soon as the handler of a close, log-off or shut-down event
// returns, so that handler holds the process until this object is destroyed (the
// program's stop has run by then); the system allows about 5 s for a closed
// console and 20 s at shutdown.
#pragma once

#include <functional>
#include <string>

namespace vendas::platform {

// Signal numbers that mean the same on every system (Windows events map to them).
inline constexpr int kSigInt = 2;     // SIGINT, Ctrl+C
inline constexpr int kSigTerm = 15;   // SIGTERM, a closed console, log-off, shutdown, a service stop
inline constexpr int kSigBreak = 21;  // SIGBREAK, Ctrl+Break

struct StopRequest {
  int number = 0;    // one of the numbers above: the exit status of a hard stop is 128 + number
  std::string name;  // "SIGTERM", "Ctrl+C", "service stop", ...
};

class StopSignals {
 public:
  using Handler = std::function<void(const StopRequest&)>;

  // Calls `onStop` for every stop request until destroyed, on a thread of its own
  // (never a signal handler: the handler may lock, log and exit). One object at a time.
  // REQUIRES: made before the program starts any other thread.
  explicit StopSignals(Handler onStop);
  // Stops taking the requests; returns after the last call of `onStop` has ended.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Delivers a stop request as if the system had sent it (the service's stop and
  // shutdown controls use this); false when no object takes them.
  static bool raise(const StopRequest& request);

  struct Impl;  // the handler and its calls in progress (StopSignals.cpp)

 private:
  Impl* impl_;
};

}  // namespace vendas::platform
