// Running the server without a window: connect, listen at once, serve until the
// system asks the program to stop (platform/StopSignal.h: SIGINT or SIGTERM; on
// Windows Ctrl+C, Ctrl+Break, a closed console or the service's stop), then stop
// cleanly.
//
// Stopping: the first stop request closes the listening sockets, lets the requests in
// progress finish (at most `stopGraceMs`), ends every session, closes the database
// (which commits what is active) and returns 0. A second one ends the process
// at once with status 128 + its signal number. Requests still running when the
// grace time is over are cut off: the process then ends with status 1 without
// closing the database under them (Firebird rolls their work back).
#pragma once

#include <functional>
#include <optional>

#include "host/HttpListener.h"

namespace vendas {

struct Settings;

struct HeadlessOptions {
  std::optional<int> port;  // overrides the settings' port
  int stopGraceMs = kStopGraceMs;  // how long a stop waits for requests in progress
  std::function<void()> onListening;  // called once the server listens (the service reports it running)
};

// Serves with `settings` (loaded once by the caller) until the process is asked to
// stop; returns the program's exit status.
int runHeadless(const Settings& settings, const HeadlessOptions& options);

}  // namespace vendas
