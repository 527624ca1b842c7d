// Stop requests: the POSIX signal thread and the Windows console control handler,
// both calling the one handler of the current StopSignals object.
#include "platform/StopSignals.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace vendas::platform {

struct StopSignals::Impl {
  Handler onStop;
  std::mutex mutex;
  std::condition_variable idle;
  int calls = 0;         // calls of onStop in progress
  bool closing = false;  // the object is being destroyed: no new calls
#ifdef _WIN32
  HANDLE released = nullptr;  // set when the object is destroyed
#else
  sigset_t set{};
  std::thread thread;
#endif
};

namespace {

std::mutex gCurrentMutex;
StopSignals::Impl* gCurrent = nullptr;

// Calls the current object's handler; false when there is none. The object is not
// destroyed while a call runs: its destructor waits for `calls` to drop to zero.
bool deliver(const StopRequest& request) {
  StopSignals::Impl* impl = nullptr;
  {
    std::lock_guard lock(gCurrentMutex);
    impl = gCurrent;
    if (!impl) return false;
    std::lock_guard inner(impl->mutex);
    if (impl->closing) return false;
    ++impl->calls;
  }
  impl->onStop(request);
  std::lock_guard lock(impl->mutex);
  if (--impl->calls == 0) impl->idle.notify_all();
  return true;
}

#ifdef _WIN32
BOOL WINAPI consoleControl(DWORD event) {
  StopRequest request;
  bool holdProcess = false;
  switch (event) {
    case CTRL_C_EVENT: request = {kSigInt, "Ctrl+C"}; break;
    case CTRL_BREAK_EVENT: request = {kSigBreak, "Ctrl+Break"}; break;
    case CTRL_CLOSE_EVENT: request = {kSigTerm, "console closed"}; holdProcess = true; break;
    case CTRL_LOGOFF_EVENT: request = {kSigTerm, "log-off"}; holdProcess = true; break;
    case CTRL_SHUTDOWN_EVENT: request = {kSigTerm, "system shutdown"}; holdProcess = true; break;
    default: return FALSE;
  }
  HANDLE released = nullptr;
  {
    std::lock_guard lock(gCurrentMutex);
    if (gCurrent) released = gCurrent->released;
  }
  if (!deliver(request)) return FALSE;  // nobody takes it: the system's default ends the process
  // Returning from these events ends the process at once; wait for the program's stop.
  if (holdProcess && released) WaitForSingleObject(released, INFINITE);
  return TRUE;
}
#endif

}  // namespace

StopSignals::StopSignals(Handler onStop) : impl_(new Impl) {
  impl_->onStop = std::move(onStop);
  {
    std::lock_guard lock(gCurrentMutex);
    if (gCurrent) {
      delete impl_;
      throw std::logic_error("only one StopSignals object at a time");
    }
    gCurrent = impl_;
  }
#ifdef _WIN32
  impl_->released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(consoleControl, TRUE);
#else
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->set, nullptr);
  Impl* impl = impl_;
  impl_->thread = std::thread([impl] {
    for (;;) {
      int signal = 0;
      if (sigwait(&impl->set, &signal) != 0) return;
      {
        std::lock_guard lock(impl->mutex);
        if (impl->closing) return;
      }
      deliver(signal == SIGINT ? StopRequest{kSigInt, "SIGINT"} : StopRequest{kSigTerm, "SIGTERM"});
    }
  });
#endif
}

StopSignals::~StopSignals() {
  {
    std::lock_guard lock(gCurrentMutex);
    std::unique_lock inner(impl_->mutex);
    impl_->closing = true;
    gCurrent = nullptr;
  }
#ifdef _WIN32
  // Let a held close, log-off or shut-down event end the process now.
  SetEvent(impl_->released);
  SetConsoleCtrlHandler(consoleControl, FALSE);
#else
  // The signal thread takes this one, sees `closing` and ends. The signals stay
  // blocked: a stop signal now ends nothing by surprise while the program finishes.
  pthread_kill(impl_->thread.native_handle(), SIGTERM);
  impl_->thread.join();
#endif
  {
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [this] { return impl_->calls == 0; });
  }
  // (Windows: the event is never closed, a held handler may still be waking on it.)
  delete impl_;
}

bool StopSignals::raise(const StopRequest& request) { return deliver(request); }

}  // namespace vendas::platform
