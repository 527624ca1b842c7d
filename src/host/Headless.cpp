#include "host/Headless.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <pthread.h>

#include "data/Settings.h"
#include "data/TDM.h"
#include "host/HttpListener.h"
#include "host/TWebModule1.h"
#include "service/DSSessions.h"

namespace vendas {

int runHeadless(const HeadlessOptions& options) {
  // Block the stop signals before any thread starts, so every thread inherits the
  // mask and only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // The database module comes first: connect with the connection file's server, or
  // the embedded engine when it names none.
  std::unique_ptr<TDM> module;
  try {
    const Settings& settings = Settings::get();
    module = std::make_unique<TDM>();
    DM = module.get();
    const std::string server = TDM::LerIni(false, "VORLA", "Server", "");
    DM->rebuildParams(server);
    std::fprintf(stderr, "servidor-vendas: settings file %s, root %s\n",
                 settings.file.empty() ? "(none)" : settings.file.c_str(), settings.root.c_str());
    std::fprintf(stderr, "servidor-vendas: connecting to %s%s%s\n", server.empty() ? "" : server.c_str(),
                 server.empty() ? "" : ":", fixedDatabasePath().c_str());
    DM->connect();
    std::fprintf(stderr, "servidor-vendas: connected to %s (%s)\n", fixedDatabasePath().c_str(),
                 server.empty() ? "embedded engine" : "server over TCP");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "servidor-vendas: %s\n", e.what());
    std::fprintf(stderr, "servidor-vendas: Erro ao conectar ao banco de dados, verifique as configurações.\n");
    DM = nullptr;
    return 1;
  }
  struct ModuleReset {
    ~ModuleReset() { DM = nullptr; }
  } moduleReset;

  HttpListener listener([](const HttpRequest& request) { return TWebRequestHandler::instance().HandleRequest(request); });
  try {
    ListenerOptions listenerOptions = HttpListener::optionsFromSettings();
    if (options.port) listenerOptions.port = *options.port;
    listener.activate(listenerOptions);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "servidor-vendas: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "servidor-vendas: listening on port %d\n", listener.port());

  int signal = 0;
  sigwait(&stopSignals, &signal);
  std::fprintf(stderr, "servidor-vendas: stopping\n");
  EndAllSessions();
  listener.deactivate();
  return 0;
}

}  // namespace vendas
