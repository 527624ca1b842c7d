#include "platform/Process.h"

#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <pthread.h>
#include <unistd.h>
#endif

namespace vendas::platform {

#ifdef _WIN32
unsigned long processId() { return GetCurrentProcessId(); }
void ignoreBrokenPipes() {}
void startThreadWithoutSignals(std::function<void()> body) { std::thread(std::move(body)).detach(); }
bool desktopSession() { return true; }
#else
unsigned long processId() { return static_cast<unsigned long>(::getpid()); }
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }
void startThreadWithoutSignals(std::function<void()> body) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread(std::move(body)).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
bool desktopSession() { return false; }
#endif

}  // namespace vendas::platform
