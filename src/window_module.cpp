// The operator window as a module the program loads when it has a display. Its
// symbols for the database, the listener and the settings come from the program.
#include <optional>

#include "host/OperatorWindow.h"

extern "C" __attribute__((visibility("default"))) int vendas_run_window(int* argc, char** argv,
                                                                       const vendas::Settings* settings, int port) {
  return vendas::runWindow(*argc, argv, *settings, port >= 0 ? std::optional<int>(port) : std::nullopt);
}
