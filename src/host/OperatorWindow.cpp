#include "host/OperatorWindow.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include "data/Platform.h"

namespace vendas {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// How long the start waits for an X server to answer the connection.
constexpr int kDisplayAnswerSeconds = 5;

// Empty when an X server accepts a connection at `display` (as the window toolkit
// connects: through libxcb, with the same authority file); otherwise why not. The
// library is loaded only for the question, so a headless run never maps it.
std::string xServerProblem(const std::string& display) {
  void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!xcb) return "the X client library (libxcb.so.1) cannot be loaded";
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
  std::string problem;
  if (!connect || !hasError || !disconnect) {
    problem = "the X client library (libxcb.so.1) lacks its connect functions";
  } else {
    void* connection = connect(display.c_str(), nullptr);
    // xcb_connect always returns a connection object; its error flag says whether it is usable.
    if (!connection || hasError(connection) != 0) problem = "no X server answers at DISPLAY=" + display;
    if (connection) disconnect(connection);
  }
  dlclose(xcb);
  return problem;
}

}  // namespace

DisplayCheck checkDisplay() {
  const std::string platform = environment("QT_QPA_PLATFORM");
  if (!platform.empty() && platform.rfind("xcb", 0) != 0) return {true, "", false};
  const std::string display = environment("DISPLAY");
  if (display.empty()) {
    if (platform.empty() && !environment("WAYLAND_DISPLAY").empty()) return {true, "", false};
    return {false, "no display (DISPLAY is not set)", false};
  }
  // An X server that accepts the connection but never answers would hold the start
  // for ever: the question runs on its own thread and is given up after a while
  // (the thread is left to finish or hang on its own; it holds nothing the server needs).
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = answer->get_future();
  // The thread is started with every signal blocked, so a stop signal meant for the
  // program is never taken by a thread that may hang in the X library.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread([answer, display] { answer->set_value(xServerProblem(display)); }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  std::string problem;
  if (result.wait_for(std::chrono::seconds(kDisplayAnswerSeconds)) == std::future_status::ready) problem = result.get();
  else problem = "the X server at DISPLAY=" + display + " does not answer";
  if (problem.empty()) return {true, "", false};
  return {false, std::move(problem), true};
}

int runWindowModule(int& argc, char** argv, const Settings& settings, std::optional<int> port) {
  // Beside the program in the build tree; in ../lib/servidor-vendas once installed.
  const std::string dir = platform::executableDir();
  const std::vector<std::string> candidates = {
      platform::joinPath(dir, "servidor-vendas-window.so"),
      platform::joinPath(platform::joinPath(platform::joinPath(platform::parentDir(dir), "lib"), "servidor-vendas"),
                         "servidor-vendas-window.so")};
  std::string errors;
  for (const std::string& path : candidates) {
    if (!platform::fileExists(path)) continue;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* why = dlerror();
      errors += std::string("\n  ") + (why ? why : path);
      continue;
    }
    using Entry = int (*)(int*, char**, const Settings*, int);
    auto entry = reinterpret_cast<Entry>(dlsym(module, "vendas_run_window"));
    if (!entry) {
      errors += "\n  " + path + ": no window entry";
      continue;
    }
    // The module stays loaded to the end: its objects may still be in use at exit.
    return entry(&argc, argv, &settings, port ? *port : -1);
  }
  if (errors.empty()) errors = "\n  not found beside the program or in ../lib/servidor-vendas";
  std::fprintf(stderr, "servidor-vendas: the operator window cannot be loaded:%s\n"
                       "Run with --headless to serve without it.\n", errors.c_str());
  return 1;
}

}  // namespace vendas
