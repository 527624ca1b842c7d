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

#include "data/Platform.h"
#include "platform/Library.h"
#include "platform/Process.h"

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
  platform::Library xcb;
  if (!xcb.open("libxcb.so.1")) return "the X client library (libxcb.so.1) cannot be loaded";
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = xcb.function<Connect>("xcb_connect");
  auto hasError = xcb.function<HasError>("xcb_connection_has_error");
  auto disconnect = xcb.function<Disconnect>("xcb_disconnect");
  std::string problem;
  if (!connect || !hasError || !disconnect) {
    problem = "the X client library (libxcb.so.1) lacks its connect functions";
  } else {
    void* connection = connect(display.c_str(), nullptr);
    // xcb_connect always returns a connection object; its error flag says whether it is usable.
    if (!connection || hasError(connection) != 0) problem = "no X server answers at DISPLAY=" + display;
    if (connection) disconnect(connection);
  }
  return problem;
}

}  // namespace

DisplayCheck checkDisplay() {
  if (platform::desktopSession()) return {true, "", false};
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
  // The thread takes no signal, so a stop signal meant for the program is never
  // taken by a thread that may hang in the X library.
  platform::startThreadWithoutSignals([answer, display] { answer->set_value(xServerProblem(display)); });
  std::string problem;
  if (result.wait_for(std::chrono::seconds(kDisplayAnswerSeconds)) == std::future_status::ready) problem = result.get();
  else problem = "the X server at DISPLAY=" + display + " does not answer";
  if (problem.empty()) return {true, "", false};
  return {false, std::move(problem), true};
}

int runWindowModule(int& argc, char** argv, const Settings& settings, std::optional<int> port) {
  // Beside the program in the build tree; in ../lib/servidor-vendas once installed.
  const std::string dir = platform::executableDir();
  const std::string file = platform::moduleFileName("servidor-vendas-window");
  const std::vector<std::string> candidates = {
      platform::joinPath(dir, file),
      platform::joinPath(platform::joinPath(platform::joinPath(platform::parentDir(dir), "lib"), "servidor-vendas"),
                         file)};
  std::string errors;
  for (const std::string& path : candidates) {
    if (!platform::fileExists(path)) continue;
    platform::Library module;
    if (!module.open(path)) {
      errors += "\n  " + module.error();
      continue;
    }
    using Entry = int (*)(int*, char**, const Settings*, int);
    auto entry = module.function<Entry>("vendas_run_window");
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
