/*
 * Wraps what differs between systems in the running process: its id, its arguments, its signals
 * and whether a desktop is assumed. The functions share no state, and the Windows versions of the
 * signal functions have nothing to block or ignore.
 */
#include "platform/Process.h"

#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include "platform/Path.h"
#else
#include <csignal>
#include <pthread.h>
#include <unistd.h>
#endif

namespace vendas::platform {

#ifdef _WIN32
unsigned long processId() { return GetCurrentProcessId(); }
std::vector<std::string> arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (!wide) {
    // If the wide command line cannot be split, the arguments are taken from argv as they came.
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
  }
  for (int i = 1; i < count; ++i) out.push_back(utf8Of(std::filesystem::path(wide[i])));
  // The array and its strings are one block, so a single call frees both.
  LocalFree(wide);
  return out;
}
void ignoreBrokenPipes() {}
void startThreadWithoutSignals(std::function<void()> body) { std::thread(std::move(body)).detach(); }
bool desktopSession() { return true; }
#else
unsigned long processId() { return static_cast<unsigned long>(::getpid()); }
std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }
void startThreadWithoutSignals(std::function<void()> body) {
  sigset_t all, previous;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so the signals are blocked before it starts;
  // blocking them inside `body` would leave a gap.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread(std::move(body)).detach();
  // Gives the calling thread its own mask back; the new thread keeps the full one.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
bool desktopSession() { return false; }
#endif

}  // namespace vendas::platform
