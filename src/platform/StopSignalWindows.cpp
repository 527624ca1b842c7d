// Stop requests on Windows: the console's control events. The system runs the
// handler on a thread of its own for each event. After a close, log-off or
// shutdown event it ends the process as soon as the handler returns, so the
// handler never returns from those: the program's stop runs and the process ends
// when main returns (or when the system's allowance runs out: about 5 s for a
// closed console, 20 s at shutdown). A service gets its stop through requestStop.
#include "platform/StopSignal.h"

#if defined(_WIN32)

#include <windows.h>

#include "platform/StopSignalInternal.h"

namespace vendas::platform {

namespace {

BOOL WINAPI consoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      deliverStop("Ctrl+C", 2);
      return TRUE;
    case CTRL_BREAK_EVENT:
      deliverStop("Ctrl+Break", 21);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      deliverStop("console closed", 15);
      break;
    case CTRL_LOGOFF_EVENT:
      deliverStop("log-off", 15);
      break;
    case CTRL_SHUTDOWN_EVENT:
      deliverStop("system shutdown", 15);
      break;
    default:
      return FALSE;
  }
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void watchStopRequests() {
  stopRequested();  // makes the shared state before any thread exists
  SetConsoleCtrlHandler(consoleControl, TRUE);
}

}  // namespace vendas::platform

#endif
