// Program start: reads the options and runs the server.
//
//   servidor-vendas [--headless] [--port N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/Headless.h"
#include "host/OperatorWindow.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: servidor-vendas [--headless] [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vendas::HeadlessOptions options;
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<int>(port);
    } else {
      return usage();
    }
  }
  // With a display the operator window runs the server; without one it runs headless.
  if (!headless && vendas::displayAvailable()) return vendas::runWindow(argc, argv, options.port);
  return vendas::runHeadless(options);
}
