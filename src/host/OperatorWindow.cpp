#include "host/OperatorWindow.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dlfcn.h>

#include "data/Platform.h"

namespace vendas {

bool displayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

int runWindowModule(int& argc, char** argv, std::optional<int> port) {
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
    using Entry = int (*)(int*, char**, int);
    auto entry = reinterpret_cast<Entry>(dlsym(module, "vendas_run_window"));
    if (!entry) {
      errors += "\n  " + path + ": no window entry";
      continue;
    }
    // The module stays loaded to the end: its objects may still be in use at exit.
    return entry(&argc, argv, port ? *port : -1);
  }
  if (errors.empty()) errors = "\n  not found beside the program or in ../lib/servidor-vendas";
  std::fprintf(stderr, "servidor-vendas: the operator window cannot be loaded:%s\n"
                       "Run with --headless to serve without it.\n", errors.c_str());
  return 1;
}

}  // namespace vendas
