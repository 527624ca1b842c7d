// Running under the Windows Service Control Manager. On other systems there is no
// such manager (systemd runs the program headless as it is) and runAsService fails.
#pragma once

#include <functional>
#include <string>

namespace vendas::platform {

struct ServiceRun {
  std::string name;     // the service's name, as installed with `sc create`
  std::string logFile;  // where standard error goes while the service runs (appended to)
  // Runs the server until a stop request and gives the exit status. It calls
  // `running` once it serves; the manager's stop and shutdown controls arrive as
  // stop requests (requestStop in StopSignal.h), so `body` stops as it does on Ctrl+C.
  std::function<int(const std::function<void()>& running)> body;
};

// Connects to the service manager and runs `run.body` as the service; returns its
// exit status once the service has stopped. Gives -1, with `error` set, when the
// program was not started by the service manager (or the system has none).
int runAsService(const ServiceRun& run, std::string& error);

}  // namespace vendas::platform
