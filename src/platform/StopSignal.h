// Requests from the operating system to end the program: SIGINT and SIGTERM on
// POSIX systems (on Windows the console's Ctrl+C, Ctrl+Break and close, and the
// service's stop, behind the same functions).
//
// The program calls watchStopRequests() as its first step, before it starts any
// thread. From then on no request is lost, whatever the program is doing: each is
// counted, handed to the stop handler when one is set, and wakes waitForStop().
// The first request asks for the normal stop; the program polls stopRequested()
// between the steps of its start-up, so a request that comes before the window or
// the listener exists ends the start-up. A second request ends the process at
// once, with status 128 + the signal's number, after the handler has seen it.
#pragma once

#include <functional>

namespace vendas::platform {

struct StopRequest {
  const char* name = "";  // "SIGTERM", "SIGINT"
  int number = 0;         // the signal's number
  int count = 0;          // 1 for the first request, 2 for the second
};

// Starts watching for stop requests. REQUIRES: called once, before the program
// starts any thread (every thread started later inherits the blocked signals, so
// only the watcher receives them).
void watchStopRequests();

// Whether a stop was requested since the watch began.
bool stopRequested();

// Blocks until a stop is requested; returns the first request.
StopRequest waitForStop();

// `handler` runs on the watcher's thread for every request from now on (an empty
// handler: none). A request that came before is not handed over again: call
// stopRequested() after setting the handler. When this returns, no earlier
// handler is still running. The handler must not call setStopHandler.
void setStopHandler(std::function<void(const StopRequest&)> handler);

}  // namespace vendas::platform
