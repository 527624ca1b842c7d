// Stop requests on POSIX systems: SIGINT, SIGTERM and SIGHUP are blocked in every thread
// and taken by one watcher thread with sigwait, so no library's handler sees them
// and none arrives between two checks unnoticed.
#include "platform/StopSignal.h"

#if !defined(_WIN32)

#include <thread>

#include <pthread.h>
#include <signal.h>

#include "platform/StopSignalInternal.h"

namespace vendas::platform {

namespace {

const char* signalName(int number) {
  switch (number) {
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "SIGTERM";
  }
}

void watcher(sigset_t set) {
  for (;;) {
    int number = 0;
    if (sigwait(&set, &number) != 0) continue;
    deliverStop(signalName(number), number);
  }
}

}  // namespace

void watchStopRequests() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The terminal that started the program closing (or its session ending) is a
  // stop request too: without this its hang-up would end the process at once,
  // without the normal stop.
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  stopRequested();  // makes the shared state before any thread exists
  std::thread(watcher, set).detach();
}

}  // namespace vendas::platform

#endif
