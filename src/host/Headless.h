// Running the server without a window: listen at once, serve until SIGINT or
// SIGTERM, then end every session and stop the listener.
#pragma once

#include <optional>

namespace vendas {

struct HeadlessOptions {
  std::optional<int> port;  // overrides the settings' port
};

// Serves until the process is asked to stop; returns the program's exit status.
int runHeadless(const HeadlessOptions& options);

}  // namespace vendas
