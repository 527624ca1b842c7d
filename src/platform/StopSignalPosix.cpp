// Stop requests on POSIX systems: SIGINT and SIGTERM are blocked in every thread
// and taken by one watcher thread with sigwait, so no library's handler sees them
// and none arrives between two checks unnoticed.
#include "platform/StopSignal.h"

#if !defined(_WIN32)

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace vendas::platform {

namespace {

struct Watch {
  std::mutex mutex;  // guards `first` and `count`
  std::condition_variable requested;
  StopRequest first;
  int count = 0;
  // Held while a handler runs, so setStopHandler can wait for it.
  std::mutex handlerMutex;
  std::function<void(const StopRequest&)> handler;
};

// Never destroyed: the watcher thread uses it until the process ends.
Watch& watch() {
  static Watch* w = new Watch;
  return *w;
}

const char* signalName(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

void watcher(sigset_t set) {
  Watch& w = watch();
  for (;;) {
    int number = 0;
    if (sigwait(&set, &number) != 0) continue;
    StopRequest request{signalName(number), number, 0};
    {
      std::lock_guard lock(w.mutex);
      request.count = ++w.count;
      if (request.count == 1) w.first = request;
    }
    w.requested.notify_all();
    {
      std::lock_guard lock(w.handlerMutex);
      if (w.handler) w.handler(request);
    }
    if (request.count > 1) ::_exit(128 + number);
  }
}

}  // namespace

void watchStopRequests() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watch();
  std::thread(watcher, set).detach();
}

bool stopRequested() {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  return w.count > 0;
}

StopRequest waitForStop() {
  Watch& w = watch();
  std::unique_lock lock(w.mutex);
  w.requested.wait(lock, [&] { return w.count > 0; });
  return w.first;
}

void setStopHandler(std::function<void(const StopRequest&)> handler) {
  Watch& w = watch();
  std::lock_guard lock(w.handlerMutex);
  w.handler = std::move(handler);
}

}  // namespace vendas::platform

#endif
