// Stop requests, whatever system sent them: counted, handed to the handler, and
// the wake-up of waitForStop.
#include "platform/StopSignal.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/StopSignalInternal.h"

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

// Never destroyed: the watchers use it until the process ends.
Watch& watch() {
  static Watch* w = new Watch;
  return *w;
}

}  // namespace

void deliverStop(const char* name, int number) {
  Watch& w = watch();
  StopRequest request{name, number, 0};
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
  if (request.count > 1) {
    // Standard output only: standard error is unbuffered, and its lock may be held
    // for good by a write that a reader who went away never takes.
    std::fflush(stdout);
    std::_Exit(128 + number);
  }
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

void requestStop(const char* name) { deliverStop(name, 15); }

}  // namespace vendas::platform
