// What the system-specific watchers of stop requests share (StopSignal.cpp).
#pragma once

namespace vendas::platform {

// Counts the request, wakes waitForStop, runs the handler and, for a second
// request, ends the process with status 128 + `number`.
void deliverStop(const char* name, int number);

}  // namespace vendas::platform
